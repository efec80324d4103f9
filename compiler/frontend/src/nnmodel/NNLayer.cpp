// One layer of the input network: blob names, consumers and stored shapes.
#include "nnmodel/NNLayer.h"

#include <algorithm>
#include <utility>

#include "CompileOptions.h"
#include "Logging.h"
#include "QelmAssert.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "NNLayer";
// Matches 17-character headings such as "    Input are    ", so value lines line up with the
// attribute reports printed in the same block.
constexpr char const* kValueIndent = "                 ";  // 17 blanks

void logLine(std::string const& text)
{
    Logging::NamedPoint np(kPoint);
    np.stream(0) << text << std::endl;
}

void logValues(std::vector<std::string> const& values)
{
    for (auto const& v : values) {
        Logging::NamedPoint np(kPoint);
        np.stream(0) << kValueIndent << v << std::endl;
    }
}

// Prints the stored shape as it is, without the N, C, H, W conversion.
void logShape(char const* heading, std::vector<int> const& shape)
{
    logLine(heading);
    for (int v : shape) {
        Logging::NamedPoint np(kPoint);
        np.stream(0) << kValueIndent << v << std::endl;
    }
}

// Stored shapes follow the source model; readers always get N, C, H, W.
std::vector<int> toNCHW(std::vector<int> const& tfShape)
{
    // An empty shape fails here too. That is what a blob with no stored shape yields once the
    // getters' operator[] has inserted an empty entry.
    QELM_ASSERT(tfShape.size() == 2 || tfShape.size() == 4);
    // A rank-2 shape {8, 100} becomes {8, 100, 1, 1}.
    if (tfShape.size() == 2)
        return {tfShape[0], tfShape[1], 1, 1};
    // A nonzero shapeLayout means stored shapes are N, H, W, C: {1, 224, 224, 3} becomes {1, 3,
    // 224, 224}.
    if (CompileOptions::GetInstance().shapeLayout != 0)
        return {tfShape[0], tfShape[3], tfShape[1], tfShape[2]};
    return tfShape;
}
} // namespace

NNLayer::NNLayer(std::string name, std::string type, std::vector<std::string> inputs,
                 std::vector<std::string> outputs, std::shared_ptr<LayerAttr> attr)
    : _name(std::move(name)), _type(std::move(type)), _inputs(std::move(inputs)),
      _outputs(std::move(outputs)), _attr(std::move(attr))
{
}

// Copies the first input's shape onto the first input blob and onto the first output blob; any
// further inputs and outputs keep whatever they held.
void NNLayer::computeOutputShape(std::vector<std::vector<int>> const& inputShapes)
{
    // A layer without inputs (or whose inputs have no shapes) has nothing to pass on.
    if (inputShapes.empty())
        return;
    if (!_inputs.empty())
        _shapeMap[_inputs[0]] = inputShapes[0];
    if (!_outputs.empty())
        _shapeMap[_outputs[0]] = inputShapes[0];
}

std::vector<int> NNLayer::getInputShape(int index)
{
    QELM_ASSERT(index >= 0 && static_cast<std::size_t>(index) < _inputs.size());
    // Uses operator[], so asking for a blob with no stored shape inserts an empty entry before the
    // conversion checks it.
    return toNCHW(_shapeMap[_inputs[index]]);
}

std::vector<int> NNLayer::getOutputShape(int index)
{
    QELM_ASSERT(index >= 0 && static_cast<std::size_t>(index) < _outputs.size());
    return toNCHW(_shapeMap[_outputs[index]]);
}

void NNLayer::setInputShape(std::vector<int> const& inp, unsigned int index)
{
    QELM_ASSERT(index < _inputs.size());
    std::string const& input = _inputs[index];
    // The blob must already hold a shape of the same rank; the elements are overwritten in place.
    QELM_ASSERT(inp.size() == _shapeMap[input].size());
    std::vector<int>& stored = _shapeMap[input];
    for (std::size_t i = 0; i < inp.size(); ++i)
        stored[i] = inp[i];
}

void NNLayer::setOutputShape(std::vector<int> const& out, unsigned int index)
{
    QELM_ASSERT(index < _outputs.size());
    std::string const& output = _outputs[index];
    QELM_ASSERT(out.size() == _shapeMap[output].size());
    std::vector<int>& stored = _shapeMap[output];
    for (std::size_t i = 0; i < out.size(); ++i)
        stored[i] = out[i];
}

// Returns the position of the first matching input, or the input count when none matches. The
// blob's stored shape is erased in both cases. Removing "b" from {a, b, c} returns 1.
unsigned int NNLayer::removeInput(std::string const& name)
{
    auto const it = std::find(_inputs.begin(), _inputs.end(), name);
    auto const pos = static_cast<unsigned int>(it - _inputs.begin());
    if (it != _inputs.end())
        _inputs.erase(it);
    _shapeMap.erase(name);
    return pos;
}

// Removes only the first matching name, so a consumer listed twice (for reading a blob twice)
// needs two calls.
void NNLayer::removeCustomer(std::string const& name)
{
    auto const it = std::find(_consumers.begin(), _consumers.end(), name);
    if (it != _consumers.end())
        _consumers.erase(it);
}

void NNLayer::printInfo()
{
    // Networks of many layers are printed routinely; skip building the text.
    if (!Logging::enabled(0))
        return;
    logLine(_name);
    logLine("{");
    logLine("    Type is      " + _type);
    logLine("    Input size is      " + std::to_string(_inputs.size()));
    if (!_inputs.empty()) {
        logLine("    Input are    ");
        logValues(_inputs);
    }
    logLine("    Output size is      " + std::to_string(_outputs.size()));
    if (!_outputs.empty()) {
        logLine("    Output are   ");
        logValues(_outputs);
    }
    if (!_inputs.empty()) {
        auto const it = _shapeMap.find(_inputs[0]);
        if (it != _shapeMap.end() && !it->second.empty())
            logShape("    In shape are", it->second);
    }
    if (!_outputs.empty()) {
        auto const it = _shapeMap.find(_outputs[0]);
        if (it != _shapeMap.end() && !it->second.empty())
            logShape("    Out shape are", it->second);
    }
    if (!_consumers.empty()) {
        // The count follows the heading directly, as in "    Consumers are2".
        logLine("    Consumers are" + std::to_string(_consumers.size()));
        logValues(_consumers);
    }
    // The attribute's lines go between the braces, under their own logging point names.
    if (_attr)
        _attr->printAttr();
    logLine("}");
}

} // namespace QELM
