// The JSON network importer. Everything the network model would only catch
// with a fatal assertion (or not at all) is checked here first, so that a bad
// file ends in one ImportError naming the layer, never in an abort.
#include "NetJsonImporter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "CompileOptions.h"
#include "Configuration.h"
#include "Validation.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {
namespace netjson {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using importcore::CompileOptionSpec;
using importcore::kMaxExtent;
using importcore::kMaxTensorElements;
using importcore::kMaxWindow;
using importcore::OptionOverride;
using importcore::OptionType;
using importcore::OptionValue;
using importcore::Problem;

// Layers whose output shape is not their first input's: the network model's
// base class would copy that input's shape, so concatenations, fully
// connected layers, reshapes and paddings compute theirs here, in stored order.
class ComputedShapeLayer : public QELM::NNLayer {
public:
    using QELM::NNLayer::NNLayer;

    // Records each input's shape under that input's blob name, then the derived shape under the
    // first output, all in the stored order of the layout option.
    void computeOutputShape(std::vector<std::vector<int>> const& inputShapes) override
    {
        // The early return guarantees that in[0] and getOutputs()[0] below exist.
        if (inputShapes.empty() || getInputs().empty() || getOutputs().empty())
            return;
        // Only as many inputs as both lists hold are recorded; an extra shape or an extra input
        // name is ignored.
        for (std::size_t i = 0; i < inputShapes.size() && i < getInputs().size(); ++i)
            _shapeMap[getInputs()[i]] = inputShapes[i];
        // The reshape write-back below reads this entry, so it must be stored first.
        _shapeMap[getOutputs()[0]] = outputShape(inputShapes);
        // The graph's reshape takes its dimensions from the layer: no -1 left.
        if (auto reshape = std::dynamic_pointer_cast<QELM::ReshapeAttr>(getAttr()))
            reshape->dims = _shapeMap[getOutputs()[0]];
    }

private:
    // Starts from the first input's shape and changes it according to the attribute's class; a
    // layer whose attribute matches none of the four classes returns that shape unchanged.
    std::vector<int> outputShape(std::vector<std::vector<int>> const& in) const
    {
        std::vector<int> out = in[0];
        if (auto const* concat = dynamic_cast<QELM::ConcatAttr const*>(getAttr().get())) {
            // The N,C,H,W axis becomes a stored index. Example: inputs [1,3,8,8] and [1,5,8,8]
            // with axis 1 and layout 0 give [1,8,8,8]; with a non-zero layout, axis 1 maps to
            // stored index 3 instead.
            std::size_t const axis = storedAxis(concat->axis, out.size());
            // A negative axis maps to the rank, which lands here, and the first input's shape is
            // returned unchanged.
            if (axis >= out.size())
                return out;
            // The sum is kept in 64 bits, so adding int extents cannot wrap before the range check
            // below; an input too short for the axis adds 0.
            int64_t sum = 0;
            for (auto const& shape : in)
                sum += axis < shape.size() ? shape[axis] : 0;
            if (sum > std::numeric_limits<int>::max())
                throw std::runtime_error("layer '" + getName() + "': the concatenation has " + std::to_string(sum) +
                                         " entries along its axis, more than a shape can hold");
            out[axis] = static_cast<int>(sum);
        } else if (auto const* fc = dynamic_cast<QELM::InnerProductAttr const*>(getAttr().get())) {
            // A fully connected output is [N, outputCount], with N taken from the input's first
            // entry, or 1 for an empty shape. Example: input [4,256] with outputCount 10 gives
            // [4,10].
            out = {out.empty() ? 1 : out[0], fc->outputCount};
        } else if (auto const* pad = dynamic_cast<QELM::AsymmetricPadAttr const*>(getAttr().get())) {
            // Height and width are stored at indexes 2 and 3 under layout 0, and at 1 and 2 under
            // any other layout. Shapes of rank 2 pass through unpadded.
            std::size_t const h = storedAxis(2, out.size()), w = storedAxis(3, out.size());
            if (out.size() == 4) {
                // A reshape in front may have left an extent near the int's end.
                int64_t const height = int64_t(out[h]) + pad->top + pad->bottom;
                int64_t const width = int64_t(out[w]) + pad->left + pad->right;
                if (height > std::numeric_limits<int>::max() || width > std::numeric_limits<int>::max())
                    throw std::runtime_error("layer '" + getName() + "': the padded extents " +
                                             std::to_string(height) + " x " + std::to_string(width) +
                                             " are more than a shape can hold");
                out[h] = static_cast<int>(height);
                out[w] = static_cast<int>(width);
            }
        } else if (auto const* reshape = dynamic_cast<QELM::ReshapeAttr const*>(getAttr().get())) {
            // The output is the dims as given; each -1 is replaced by the input's element count
            // divided by the product of the other dims. Example: input [1,3,4,4] (48 elements)
            // with dims [1,-1] gives [1,48].
            out = reshape->dims;
            // Checked products: a -1 is filled only when both counts fit.
            int64_t known = 1;
            int64_t total = 1;
            bool overflow = false;
            // A negative input extent counts as overflow, so no -1 is filled. Once the flag is
            // set, the || stops any later multiplication.
            for (int d : in[0])
                overflow = overflow || d < 0 || __builtin_mul_overflow(total, int64_t(d), &total);
            // Each -1 counts as 1 here, so known is the product of the given dims; a 0 among the
            // dims makes known 0, and then no -1 is filled.
            for (int d : out)
                overflow = overflow || __builtin_mul_overflow(known, int64_t(d == -1 ? 1 : d), &known);
            for (int& d : out)
                if (d == -1 && !overflow && known > 0 && total / known <= std::numeric_limits<int>::max())
                    d = static_cast<int>(total / known);
        }
        return out;
    }

    // An N,C,H,W axis as an index into a stored shape.
    static std::size_t storedAxis(int axis, std::size_t rank)
    {
        // A negative axis maps to the rank, an index past the last entry, which callers treat as
        // "no such axis".
        if (axis < 0)
            return rank;
        // This reads the global compile options on every call, so the result depends on options
        // that readOptions applied earlier in the run. Only 4-entry shapes are remapped.
        if (rank == 4 && QELM::CompileOptions::GetInstance().shapeLayout != 0) {
            // In N,H,W,C storage, N stays at 0, C moves to 3, H to 1 and W to 2.
            static int const nhwc[4] = {0, 3, 1, 2};
            return axis < 4 ? static_cast<std::size_t>(nhwc[axis]) : rank;
        }
        // Under layout 0, or for a 2-entry shape, the axis already is the stored index.
        return static_cast<std::size_t>(axis);
    }
};

// run requires the document's "format" and "version" to equal these two exactly.
constexpr char const* kFormatName = "qelm-network";
constexpr int kFormatVersion = 1;

// Parameter object class a layer type is built with.
enum class AttrKind { Conv, Pool, Basic, Reshape, Eltwise, Concat, Slice, PReLU, InnerProduct, AsymmetricPad };

// Looks up the exact, case-sensitive type name. Convolution and Deconvolution share the Conv kind,
// and any other name, including types the network model does not know, is given the Basic kind.
AttrKind attrKindOf(std::string const& type)
{
    static std::map<std::string, AttrKind> const kinds = {
        {"Convolution", AttrKind::Conv},      {"Deconvolution", AttrKind::Conv},
        {"Pooling", AttrKind::Pool},          {"Reshape", AttrKind::Reshape},
        {"Eltwise", AttrKind::Eltwise},       {"Concat", AttrKind::Concat},
        {"Slice", AttrKind::Slice},           {"PReLU", AttrKind::PReLU},
        {"InnerProduct", AttrKind::InnerProduct}, {"AsymmetricPad", AttrKind::AsymmetricPad},
    };
    auto it = kinds.find(type);
    return it == kinds.end() ? AttrKind::Basic : it->second;
}

// The fields any layer may hold, whatever its kind; readLayer appends the kind's own fields to
// form the full allowed set.
std::vector<std::string> const kCommonFields = {"name", "type", "inputs", "outputs", "shapes",
                                                "quant", "fusedActivation", "comment"};

// "pads" is shared by three kinds, but readers give it different meanings: four window pads for
// Conv and Pool, and top, bottom, left and right for AsymmetricPad.
std::vector<std::string> specificFields(AttrKind kind)
{
    switch (kind) {
    case AttrKind::Conv:
        return {"opName",  "padType",     "pads",           "strides", "dilations",
                "group",   "inputChannels", "outputChannels", "kernelSize", "weights",
                "bias",    "weightFractionalLengths"};
    case AttrKind::Pool:
        return {"poolType", "padType", "pads", "strides", "kernel"};
    case AttrKind::Reshape:
        return {"dims"};
    case AttrKind::Eltwise:
        return {"operation"};
    case AttrKind::Concat:
        return {"axis"};
    case AttrKind::Slice:
        return {"axis", "points"};
    case AttrKind::PReLU:
        return {"slopes"};
    case AttrKind::InnerProduct:
        return {"outputCount", "biasTerm", "weights", "bias"};
    case AttrKind::AsymmetricPad:
        return {"pads"};
    case AttrKind::Basic:
        break;
    }
    // The Basic kind allows only the common fields.
    return {};
}

// Quantisation entries a layer's "quant" object may hold.
std::vector<std::string> quantFields(AttrKind kind)
{
    // Convolution and fully connected layers also quantise their weight and bias; an Eltwise layer
    // quantises its second operand as "input2".
    switch (kind) {
    case AttrKind::Conv:
    case AttrKind::InnerProduct:
        return {"input", "output", "weight", "bias"};
    case AttrKind::Eltwise:
        return {"input", "input2", "output"};
    default:
        return {"input", "output"};
    }
}

// Example: ["a", "b"] gives "a, b"; an empty list gives an empty string.
std::string joinNames(std::vector<std::string> const& names)
{
    std::string out;
    for (auto const& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A value for a message: numbers and short strings as written, anything
// else by its kind, so a message never grows with the input.
std::string valueText(json const& value)
{
    // dump() writes JSON text, so strings come out quoted and null as null.
    if (value.is_number() || value.is_boolean() || value.is_null())
        return value.dump();
    if (value.is_string() && value.get_ref<std::string const&>().size() <= 40)
        return value.dump();
    // type_name() gives words such as "array", "object" and "string", so a long string reads "a
    // string" and a list reads "an array".
    std::string const kind = value.type_name();
    return (kind[0] == 'a' || kind[0] == 'o' ? "an " : "a ") + kind;
}

std::string shapeText(std::vector<int> const& shape) { return importcore::formatShape(shape); }

// "a Reshape layer", "an Eltwise layer".
std::string aLayer(std::string const& type)
{
    // Only the first character is tested, in either case.
    bool const vowel = !type.empty() && std::string("AEIOUaeiou").find(type[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + type + " layer";
}

// A linear scan, used on field lists and blob lists.
bool contains(std::vector<std::string> const& list, std::string const& s)
{
    for (auto const& x : list)
        if (x == s)
            return true;
    return false;
}

// kMaxNesting bounds the depth of any accepted document. TooDeep is a private type, so the handler
// below can tell the callback's abort apart from the library's own errors.
constexpr int kMaxNesting = 64;
struct TooDeep {};

// Parses with a check for keys given twice in one object, which the JSON
// library would otherwise resolve silently by keeping the last.
json parseText(std::string const& text, std::string const& name)
{
    // openObjects holds one key set for each object currently open, innermost last. duplicate
    // holds the first repeated key; the empty() test stops later ones from replacing it.
    std::vector<std::set<std::string>> openObjects;
    std::string duplicate;
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        // No network needs deep nesting; a bound keeps every later walk of
        // the document (and its messages) shallow.
        if (depth > kMaxNesting) {
            // Throwing from the callback aborts json::parse at once.
            throw TooDeep();
        }
        if (event == json::parse_event_t::object_start) {
            openObjects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!openObjects.empty())
                openObjects.pop_back();
        } else if (event == json::parse_event_t::key && !openObjects.empty() && duplicate.empty()) {
            std::string const key = parsed.get<std::string>();
            if (!openObjects.back().insert(key).second)
                duplicate = key;
        }
        // Returning true keeps every parsed value in the document.
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, callback);
    } catch (TooDeep const&) {
        throw ImportError(name + ": malformed JSON: values nested more than " + std::to_string(kMaxNesting) +
                          " deep");
    } catch (json::exception const& e) {
        // Parse errors already say "parse error at line L, column C: ..."; a
        // number too large for a double says "number overflow parsing '1e999'".
        std::string what = e.what();
        // Library messages begin with a bracketed "[json.exception....]" tag. Only the text after
        // that tag is kept, so the message reads "name: malformed JSON: parse error at ...".
        auto const close = what.find("] ");
        if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            what = what.substr(close + 2);
        throw ImportError(name + ": malformed JSON: " + what);
    }
    // The check runs after parsing, so the first duplicate is reported even though the library has
    // already kept the last value.
    if (!duplicate.empty())
        throw ImportError(name + ": key '" + duplicate + "' appears twice in one object");
    return doc;
}

// Which vector is filled depends on dtype: bytes for uint8 and int8, ints for int32, floats for
// float32. When hasData is false, all three stay empty.
struct TensorValues {
    std::string name;
    std::vector<int> shape;
    std::string dtype;
    bool hasData = false;
    std::vector<unsigned char> bytes;  // uint8, int8 (two's complement)
    std::vector<int32_t> ints;         // int32
    std::vector<float> floats;         // float32
};

// One layer as read from the file, before the network model sees it.
struct LayerSpec {
    // Used in messages as "layer #N" until the name has been read.
    std::size_t index = 0;  // 1-based position in "layers"
    std::string name;
    std::string type;
    AttrKind kind = AttrKind::Basic;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // Shapes given under "shapes", keyed by blob name; build copies them into the layer's shape
    // map before shapes are computed.
    std::map<std::string, std::vector<int>> shapes;
    std::shared_ptr<QELM::LayerAttr> attr;
    // The weight and bias tensors the layer names, with their shapes. For a convolution with
    // weights, the weights entry always comes first.
    std::vector<std::pair<std::string, std::vector<int>>> tensorShapes;
    // Convolution: whether kernel size and output channels will be known
    // when shapes are computed.
    bool kernelGiven = false;
    bool weightShapeGiven = false;
};

// Imports one document. _producers points into the LayerSpec vector that run owns, so that vector
// must stay unchanged from checkStructure through checkShapes.
class Importer {
public:
    Importer(std::string name, fs::path baseDir) : _name(std::move(name)), _baseDir(std::move(baseDir)) {}

    std::shared_ptr<QELM::NNNetwork> run(std::string const& text, std::vector<OptionOverride> const& overrides);
    std::vector<std::string> const& layerOrder() const { return _layerOrder; }

private:
    // fail reports a problem tied to no layer. failLayer names the layer, or "layer #N" when the
    // name is not yet known. Both always throw.
    [[noreturn]] void fail(std::string const& problem) const { throw ImportError(_name, {Problem{"", "", problem, ""}}); }
    [[noreturn]] void failLayer(LayerSpec const& layer, std::string const& problem) const
    {
        if (layer.name.empty())
            fail("layer #" + std::to_string(layer.index) + ": " + problem);
        throw ImportError(_name, {Problem{layer.name, "", problem, ""}});
    }

    void readOptions(json const& doc, std::vector<OptionOverride> const& overrides);
    void readPrepare(json const& doc);
    LayerSpec readLayer(json const& j, std::size_t index);
    void readConv(LayerSpec& layer, json const& j);
    void readPool(LayerSpec& layer, json const& j);
    void readQuant(LayerSpec const& layer, json const& j, std::string const& field, std::vector<float>& scales,
                   std::vector<unsigned int>& zeroPoints);
    void readQuant(LayerSpec const& layer, json const& j, std::string const& field, QELM::QuantValues& q)
    {
        readQuant(layer, j, field, q.scales, q.zeroPoints);
    }
    TensorValues readTensor(LayerSpec const& layer, json const& j, std::string const& field,
                            std::vector<std::string> const& dtypes, std::size_t rank);
    void readTensorFile(LayerSpec const& layer, std::string const& field, json const& t, TensorValues& v,
                        uint64_t count);
    std::vector<unsigned char> const& fileBytes(LayerSpec const& layer, std::string const& field,
                                                std::string const& file);

    // Typed readers: each names the layer and field when the value is wrong.
    std::string getString(LayerSpec const& layer, json const& v, std::string const& field) const;
    int getInt(LayerSpec const& layer, json const& v, std::string const& field, int minValue,
               int maxValue = std::numeric_limits<int>::max()) const;
    bool getBool(LayerSpec const& layer, json const& v, std::string const& field) const;
    std::vector<int> getInts(LayerSpec const& layer, json const& v, std::string const& field, int minValue,
                             std::size_t count, int maxValue = std::numeric_limits<int>::max()) const;
    std::vector<float> getFloats(LayerSpec const& layer, json const& v, std::string const& field) const;
    std::vector<std::string> getStrings(LayerSpec const& layer, json const& v, std::string const& field) const;
    std::vector<int> getShape(LayerSpec const& layer, json const& v, std::string const& blob) const;

    void checkStructure(std::vector<LayerSpec> const& layers);
    void checkQuantisedPath(std::vector<LayerSpec> const& layers) const;
    std::vector<std::size_t> orderLayers(std::vector<LayerSpec> const& layers, std::vector<std::string>& unordered);
    void checkShapes(std::vector<LayerSpec> const& layers, std::vector<std::size_t> const& order);
    std::shared_ptr<QELM::NNNetwork> build(std::vector<LayerSpec> const& layers);
    void completeShapes(QELM::NNNetwork& network);
    void checkFixedPointKernels(QELM::NNNetwork& network) const;

    std::string _name;
    fs::path _baseDir;
    // Defaults used when the document has no "prepare" block; readPrepare overwrites them.
    bool _setKernelInfo = true;
    bool _removeFake = false;
    // Keyed by the file name as written, so tensors that share one file read it from disk once.
    std::map<std::string, std::vector<unsigned char>> _files;
    // Filled by checkStructure: each blob maps to the one layer that writes it.
    std::map<std::string, LayerSpec const*> _producers;
    std::vector<std::string> _layerOrder;
};

std::string Importer::getString(LayerSpec const& layer, json const& v, std::string const& field) const
{
    // A non-string value is refused, not converted.
    if (!v.is_string())
        failLayer(layer, "'" + field + "' must be a string");
    return v.get<std::string>();
}

int Importer::getInt(LayerSpec const& layer, json const& v, std::string const& field, int minValue,
                     int maxValue) const
{
    // Only integer JSON numbers pass, so 3.0 is refused even though its value is whole.
    if (!v.is_number_integer())
        failLayer(layer, "'" + field + "' must be an integer");
    // Unsigned values above the signed range come back as large unsigned numbers.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int>::max()))
        failLayer(layer, "'" + field + "' is too large");
    int64_t const n = v.get<int64_t>();
    // The bounds are inclusive. Example: minValue 1 and the value 0 give "'field' must be at least
    // 1, not 0". A value below the int range always fails here, because minValue is an int.
    if (n < minValue)
        failLayer(layer, "'" + field + "' must be at least " + std::to_string(minValue) + ", not " +
                             std::to_string(n));
    if (n > maxValue)
        failLayer(layer, "'" + field + "' must be at most " + std::to_string(maxValue) + ", not " +
                             std::to_string(n));
    return static_cast<int>(n);
}

bool Importer::getBool(LayerSpec const& layer, json const& v, std::string const& field) const
{
    if (!v.is_boolean())
        failLayer(layer, "'" + field + "' must be true or false");
    return v.get<bool>();
}

std::vector<int> Importer::getInts(LayerSpec const& layer, json const& v, std::string const& field, int minValue,
                                   std::size_t count, int maxValue) const
{
    if (!v.is_array())
        failLayer(layer, "'" + field + "' must be a list of integers");
    // A count of 0 accepts any length, including an empty list.
    if (count != 0 && v.size() != count)
        failLayer(layer, "'" + field + "' must have " + std::to_string(count) + " entries, not " +
                             std::to_string(v.size()));
    std::vector<int> out;
    // Each entry is checked with the same bounds and reported under the list's field name.
    for (auto const& e : v)
        out.push_back(getInt(layer, e, field, minValue, maxValue));
    return out;
}

std::vector<float> Importer::getFloats(LayerSpec const& layer, json const& v, std::string const& field) const
{
    if (!v.is_array())
        failLayer(layer, "'" + field + "' must be a list of numbers");
    std::vector<float> out;
    for (auto const& e : v) {
        if (!e.is_number())
            failLayer(layer, "'" + field + "' must be a list of numbers");
        double const d = e.get<double>();
        // Values beyond float's largest magnitude are refused rather than turned into infinity.
        if (std::fabs(d) > double(std::numeric_limits<float>::max()))
            failLayer(layer, "'" + field + "' holds a value outside the float range");
        out.push_back(static_cast<float>(d));
    }
    return out;
}

std::vector<std::string> Importer::getStrings(LayerSpec const& layer, json const& v, std::string const& field) const
{
    if (!v.is_array())
        failLayer(layer, "'" + field + "' must be a list of blob names");
    std::vector<std::string> out;
    for (auto const& e : v) {
        // Empty names are refused, since blobs are matched by name.
        if (!e.is_string() || e.get<std::string>().empty())
            failLayer(layer, "'" + field + "' must be a list of non-empty blob names");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A blob shape: the layer model reads 2 entries as [N, C] and 4 entries as
// N,H,W,C or N,C,H,W (shape layout option); anything else breaks its invariant.
std::vector<int> Importer::getShape(LayerSpec const& layer, json const& v, std::string const& blob) const
{
    std::string const what = "shape of blob '" + blob + "'";
    if (!v.is_array())
        failLayer(layer, what + " must be a list of 2 or 4 integers");
    // The rank is checked first so the message can give the count; getInts then keeps each extent
    // between 1 and kMaxExtent, so a zero extent is refused.
    if (v.size() != 2 && v.size() != 4)
        failLayer(layer, what + " has " + std::to_string(v.size()) + " entries; a shape has 2 or 4");
    return getInts(layer, v, "shapes." + blob, 1, 0, kMaxExtent);
}

void Importer::readOptions(json const& doc, std::vector<OptionOverride> const& overrides)
{
    // Options start from their defaults on every import, so nothing from an earlier document
    // carries over.
    QELM::CompileOptions::GetInstance().reset();
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = false;

    auto const it = doc.find("options");
    if (it != doc.end()) {
        if (!it->is_object())
            fail("'options' must be an object");
        // Each key is resolved through the option table; an unknown key is refused with the full
        // list of known keys.
        for (auto const& [key, value] : it->items()) {
            CompileOptionSpec const* option = importcore::findOptionByKey(key);
            if (!option) {
                std::vector<std::string> known;
                for (auto const& s : importcore::compileOptionSpecs())
                    known.push_back(s.key);
                fail("options: unknown field '" + key + "' (known: " + joinNames(known) + ")");
            }
            OptionValue v;
            switch (option->type) {
            case OptionType::Text:
                if (!value.is_string())
                    fail("options: '" + key + "' must be a string");
                v.text = value.get<std::string>();
                break;
            case OptionType::Number:
                // Only non-negative integers that fit in 32 bits pass; negative numbers and
                // fractions are refused.
                if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
                    fail("options: '" + key + "' must be a number from 0 to 4294967295");
                v.number = value.get<uint32_t>();
                break;
            case OptionType::Switch:
                if (!value.is_boolean())
                    fail("options: '" + key + "' must be true or false");
                v.on = value.get<bool>();
                break;
            }
            // A data folder written in the file is beside the file, as weight files are.
            if (key == "dataPath" && !v.text.empty() && fs::path(v.text).is_relative() && !_baseDir.empty())
                v.text = (_baseDir / v.text).string();
            // Options are applied in the order the JSON library yields the keys.
            importcore::applyOption(*option, v);
        }
    }
    // The overrides are applied after the file's options, so they win. Their values are used as
    // given, without the dataPath resolution above.
    for (auto const& o : overrides)
        importcore::applyOption(*o.option, o.value);
}

void Importer::readPrepare(json const& doc)
{
    // A document without "prepare" keeps both defaults.
    auto const it = doc.find("prepare");
    if (it == doc.end())
        return;
    if (!it->is_object())
        fail("'prepare' must be an object");
    for (auto const& [key, value] : it->items()) {
        if (key != "setKernelInfo" && key != "removeFake")
            fail("prepare: unknown field '" + key + "' (known: setKernelInfo, removeFake)");
        if (!value.is_boolean())
            fail("prepare: '" + key + "' must be true or false");
        (key == "setKernelInfo" ? _setKernelInfo : _removeFake) = value.get<bool>();
    }
}

// If "quant" or the named entry is missing, both vectors are left untouched. A present entry
// replaces only the lists it names.
void Importer::readQuant(LayerSpec const& layer, json const& j, std::string const& field, std::vector<float>& scales,
                         std::vector<unsigned int>& zeroPoints)
{
    auto const quant = j.find("quant");
    if (quant == j.end())
        return;
    auto const q = quant->find(field);
    if (q == quant->end())
        return;
    std::string const where = "quant." + field;
    if (!q->is_object())
        failLayer(layer, "'" + where + "' must be an object with 'scales' and 'zeroPoints'");
    for (auto const& [key, value] : q->items()) {
        if (key == "scales") {
            // Scales pass through getFloats, so values outside the float range are refused.
            scales = getFloats(layer, value, where + ".scales");
        } else if (key == "zeroPoints") {
            if (!value.is_array())
                failLayer(layer, "'" + where + ".zeroPoints' must be a list of integers");
            // The zero points are cleared before they are filled, so the list in the file replaces
            // any earlier one.
            zeroPoints.clear();
            for (auto const& e : value) {
                // Each zero point must fit in 32 unsigned bits.
                if (!e.is_number_unsigned() || e.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
                    failLayer(layer, "'" + where + ".zeroPoints' must hold integers from 0 to 4294967295");
                zeroPoints.push_back(e.get<unsigned int>());
            }
        } else {
            failLayer(layer, "unknown field '" + where + "." + key + "' (known: scales, zeroPoints)");
        }
    }
}

// Returns a reference into _files. std::map nodes do not move when entries are added, so the
// reference stays valid for the whole import.
std::vector<unsigned char> const& Importer::fileBytes(LayerSpec const& layer, std::string const& field,
                                                      std::string const& file)
{
    auto const cached = _files.find(file);
    if (cached != _files.end())
        return cached->second;
    fs::path const path = _baseDir / file;
    std::error_code ec;
    // Existence, directory and regular-file checks run in turn, so each case gets its own message;
    // a filesystem error leaves the test false.
    if (!fs::exists(path, ec))
        failLayer(layer, "'" + field + "' file '" + path.string() + "' does not exist");
    if (fs::is_directory(path, ec))
        failLayer(layer, "'" + field + "' file '" + path.string() + "' is a directory");
    // A device or a pipe could be endless or block forever: regular files
    // only, their size known before reading.
    if (!fs::is_regular_file(path, ec))
        failLayer(layer, "'" + field + "' file '" + path.string() + "' is not a regular file");
    std::uintmax_t const size = fs::file_size(path, ec);
    // A size that cannot be determined is reported the same way as a file over the limit.
    if (ec || size > importcore::kMaxFileBytes)
        failLayer(layer, "'" + field + "' file '" + path.string() + "' is larger than 1 GiB");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        failLayer(layer, "'" + field + "' file '" + path.string() + "' cannot be opened");
    // The buffer is sized from file_size, so the whole file is read in one call.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // Fewer bytes than expected, for instance from a file that shrank after being sized, is
    // reported as unreadable.
    if (in.gcount() != static_cast<std::streamsize>(size))
        failLayer(layer, "'" + field + "' file '" + path.string() + "' cannot be read");
    return _files.emplace(file, std::move(bytes)).first->second;
}

// Only the two byte types are 1 byte; int32 and float32 are 4. Callers pass only dtypes already
// checked against an allowed list.
std::size_t dtypeSize(std::string const& dtype) { return dtype == "uint8" || dtype == "int8" ? 1 : 4; }

// Weight files are little-endian, whatever the host.
uint32_t littleEndian32(unsigned char const* p)
{
    // Example: the bytes 01 02 00 00 give 0x0201, which is 513, on any host.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Importer::readTensorFile(LayerSpec const& layer, std::string const& field, json const& t, TensorValues& v,
                              uint64_t count)
{
    // readTensor calls this only when "file" is present, so at() finds it.
    std::string const file = getString(layer, t.at("file"), field + ".file");
    if (file.empty())
        failLayer(layer, "'" + field + ".file' is empty");
    uint64_t offset = 0;
    // Without "offset" the data start at byte 0; a negative or non-integer offset is refused.
    if (t.contains("offset")) {
        if (!t["offset"].is_number_unsigned())
            failLayer(layer, "'" + field + ".offset' must be a byte offset (an integer from 0)");
        offset = t["offset"].get<uint64_t>();
    }
    std::vector<unsigned char> const& bytes = fileBytes(layer, field, file);
    uint64_t const needed = count * dtypeSize(v.dtype);
    // offset is compared with the size first, so the subtraction cannot wrap. Example: a 100-byte
    // file, offset 80, and 8 int32 values need 32 bytes but only 20 remain, so the file is
    // refused.
    if (offset > bytes.size() || bytes.size() - offset < needed)
        failLayer(layer, "'" + field + "' file '" + (_baseDir / file).string() + "' is too short: " +
                             std::to_string(needed) + " bytes of " + v.dtype + " needed from offset " +
                             std::to_string(offset) + ", the file holds " + std::to_string(bytes.size()));
    unsigned char const* p = bytes.data() + offset;
    if (v.dtype == "uint8" || v.dtype == "int8") {
        // int8 data are kept as raw two's-complement bytes, just like uint8.
        v.bytes.assign(p, p + count);
    } else if (v.dtype == "int32") {
        for (uint64_t i = 0; i < count; ++i)
            v.ints.push_back(static_cast<int32_t>(littleEndian32(p + 4 * i)));
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t const bits = littleEndian32(p + 4 * i);
            float f;
            // memcpy reuses the 32 bits as a float without converting the value.
            std::memcpy(&f, &bits, sizeof f);
            v.floats.push_back(f);
        }
    }
}

// A constant tensor: {"name", "shape", "dtype", and "data" (inline values) or
// "file" + "offset"}. Without data it only names and shapes the tensor (the
// fixed-point fillers read such tensors from the data path). `rank` 0 means
// any rank.
TensorValues Importer::readTensor(LayerSpec const& layer, json const& j, std::string const& field,
                                  std::vector<std::string> const& dtypes, std::size_t rank)
{
    // Callers check that the field exists, so at() finds it.
    json const& t = j.at(field);
    if (!t.is_object())
        failLayer(layer, "'" + field + "' must be an object (name, shape, dtype, data or file)");
    // Every key of the tensor object must be one of the six known names.
    for (auto const& [key, value] : t.items()) {
        (void)value;
        if (key != "name" && key != "shape" && key != "dtype" && key != "data" && key != "file" && key != "offset")
            failLayer(layer, "unknown field '" + field + "." + key + "' (known: name, shape, dtype, data, file, offset)");
    }
    if (t.contains("data") && t.contains("file"))
        failLayer(layer, "'" + field + "' has both 'data' and 'file'; give one");
    if (t.contains("offset") && !t.contains("file"))
        failLayer(layer, "'" + field + ".offset' needs a 'file'");

    TensorValues v;
    // Without a name, the tensor is named after its layer. Example: "conv1/weights".
    v.name = t.contains("name") ? getString(layer, t["name"], field + ".name") : layer.name + "/" + field;
    if (v.name.empty())
        failLayer(layer, "'" + field + ".name' is empty");
    // Without a dtype, the first allowed one is used: uint8 for weights, int32 for a bias, int8
    // for fractional lengths.
    v.dtype = t.contains("dtype") ? getString(layer, t["dtype"], field + ".dtype") : dtypes.front();
    if (!contains(dtypes, v.dtype))
        failLayer(layer, "'" + field + ".dtype' is '" + v.dtype + "'; it must be one of " + joinNames(dtypes));

    if (t.contains("shape")) {
        // Each extent must be at least 1, so an extent of 0 cannot give an empty tensor.
        v.shape = getInts(layer, t["shape"], field + ".shape", 1, 0);
        if (rank != 0 && v.shape.size() != rank)
            failLayer(layer, "'" + field + ".shape' has " + std::to_string(v.shape.size()) + " entries; it needs " +
                                 std::to_string(rank));
        if (v.shape.empty())
            failLayer(layer, "'" + field + ".shape' is empty");
    } else if (rank != 0 || t.contains("file")) {
        failLayer(layer, "'" + field + "' needs a 'shape'");
    } else if (t.contains("data") && t["data"].is_array()) {
        // With rank 0 and inline data, the shape is one-dimensional, as long as the data list.
        // With neither shape nor data, the shape stays empty, the count stays 1, and no data are
        // read.
        v.shape = {static_cast<int>(std::min<std::size_t>(t["data"].size(), std::numeric_limits<int>::max()))};
    }

    // The product is checked after each factor, so the count stops as soon as it passes
    // kMaxTensorElements.
    uint64_t count = 1;
    for (int d : v.shape) {
        count *= uint64_t(d);
        if (count > kMaxTensorElements)
            failLayer(layer, "'" + field + ".shape' " + shapeText(v.shape) + " is too large");
    }

    if (t.contains("file")) {
        v.hasData = true;
        readTensorFile(layer, field, t, v, count);
    } else if (t.contains("data")) {
        v.hasData = true;
        json const& data = t["data"];
        if (!data.is_array())
            failLayer(layer, "'" + field + ".data' must be a list of numbers");
        // The number of inline values must equal the shape's element count exactly.
        if (data.size() != count)
            failLayer(layer, "'" + field + "' has " + std::to_string(data.size()) + " values but its shape " +
                                 shapeText(v.shape) + " needs " + std::to_string(count));
        if (v.dtype == "float32") {
            v.floats = getFloats(layer, data, field + ".data");
        } else {
            // The inclusive range of each integer dtype: uint8 from 0 to 255, int8 from -128 to
            // 127, int32 its full range.
            int64_t const lo = v.dtype == "uint8" ? 0 : v.dtype == "int8" ? -128 : std::numeric_limits<int32_t>::min();
            int64_t const hi = v.dtype == "uint8" ? 255 : v.dtype == "int8" ? 127 : std::numeric_limits<int32_t>::max();
            for (auto const& e : data) {
                // Unsigned JSON numbers are compared as uint64, so a large value cannot pass as a
                // negative int64. Example: 200 for int8 gives "... from -128 to 127, not 200".
                bool const inRange = e.is_number_integer() &&
                                     (e.is_number_unsigned() ? e.get<uint64_t>() <= uint64_t(hi)
                                                             : e.get<int64_t>() >= lo && e.get<int64_t>() <= hi);
                if (!inRange)
                    failLayer(layer, "'" + field + ".data' must hold " + v.dtype + " integers from " +
                                         std::to_string(lo) + " to " + std::to_string(hi) + ", not " + valueText(e));
                // Every value is in range here, so it fits in int64 before it is narrowed.
                int64_t const n = e.get<int64_t>();
                if (v.dtype == "int32")
                    v.ints.push_back(static_cast<int32_t>(n));
                else
                    v.bytes.push_back(static_cast<unsigned char>(n & 0xff));
            }
        }
    }
    return v;
}

// The comparison is case-sensitive. reject must not return, which failLayer ensures by throwing.
void checkPadType(std::string const& padType, std::function<void(std::string const&)> const& reject)
{
    if (padType != "SAME" && padType != "VALID" && padType != "EXPLICIT")
        reject("'padType' is '" + padType + "'; it must be SAME, VALID or EXPLICIT (upper case)");
}

void Importer::readConv(LayerSpec& layer, json const& j)
{
    // The op name defaults to Conv2D and padding to VALID. Fields left out keep ConvAttr's own
    // defaults.
    auto attr = std::make_shared<QELM::ConvAttr>();
    attr->opName = "Conv2D";
    attr->padType = "VALID";
    if (j.contains("opName"))
        attr->opName = getString(layer, j["opName"], "opName");
    if (j.contains("padType"))
        attr->padType = getString(layer, j["padType"], "padType");
    checkPadType(attr->padType, [&](std::string const& m) { failLayer(layer, m); });
    if (j.contains("pads"))
        attr->pads = getInts(layer, j["pads"], "pads", 0, 4, kMaxWindow);
    // Strides and dilations divide and scale the extents: zero would divide by zero.
    if (j.contains("strides"))
        attr->strides = getInts(layer, j["strides"], "strides", 1, 4, kMaxWindow);
    if (j.contains("dilations"))
        attr->dilations = getInts(layer, j["dilations"], "dilations", 1, 4, kMaxWindow);
    if (j.contains("group"))
        attr->group = getInt(layer, j["group"], "group", 1, kMaxExtent);
    if (j.contains("inputChannels"))
        attr->inputChannels = getInt(layer, j["inputChannels"], "inputChannels", 1, kMaxExtent);
    if (j.contains("outputChannels"))
        attr->outputChannels = getInt(layer, j["outputChannels"], "outputChannels", 1, kMaxExtent);
    if (j.contains("kernelSize"))
        attr->kernelSize = getInts(layer, j["kernelSize"], "kernelSize", 1, 2, kMaxWindow);
    // Both fields must be present for the kernel to count as known; checkStructure also accepts a
    // weights shape when setKernelInfo is on.
    layer.kernelGiven = j.contains("kernelSize") && j.contains("outputChannels");

    if (j.contains("weights")) {
        // Weights must have rank 4, and every extent must be at most kMaxWindow. The shape is
        // recorded under the tensor's name, so layers that share a weight tensor can be checked
        // against each other.
        TensorValues w = readTensor(layer, j, "weights", {"uint8", "int8", "float32"}, 4);
        for (int d : w.shape)
            if (d > kMaxWindow)
                failLayer(layer, "'weights.shape' " + shapeText(w.shape) + ": entries must be at most " +
                                     std::to_string(kMaxWindow));
        attr->kernelBlob = w.name;
        layer.weightShapeGiven = true;
        layer.tensorShapes.emplace_back(w.name, w.shape);
        // A float32 tensor always sets floatWeights, even to an empty vector when no data were
        // given; integer weights are stored only when data were given.
        if (w.dtype == "float32")
            attr->floatWeights = std::make_shared<std::vector<float>>(std::move(w.floats));
        else if (w.hasData)
            attr->weights = std::make_shared<std::vector<unsigned char>>(std::move(w.bytes));
    }
    if (j.contains("bias")) {
        TensorValues b = readTensor(layer, j, "bias", {"int32", "float32"}, 0);
        attr->biasBlob = b.name;
        layer.tensorShapes.emplace_back(b.name, b.shape);
        if (b.dtype == "float32")
            attr->floatBiases = std::make_shared<std::vector<float>>(std::move(b.floats));
        else if (b.hasData)
            attr->biases = std::make_shared<std::vector<int32_t>>(std::move(b.ints));
    }
    // One bias per output channel, counted as setKernelInfo will count them.
    if (attr->biases || attr->floatBiases) {
        // The weights entry was pushed before the bias, so front() is the weights shape. Conv2D
        // and Conv2DBackpropInput take channels from shape entry 0, other op names from entry 1.
        // Example: Conv2D weights [16,3,3,3] with 8 biases are refused.
        std::size_t const count = attr->biases ? attr->biases->size() : attr->floatBiases->size();
        bool const perKernel = attr->opName == "Conv2D" || attr->opName == "Conv2DBackpropInput";
        int channels = attr->outputChannels;
        if (layer.weightShapeGiven) {
            std::vector<int> const& w = layer.tensorShapes.front().second;
            channels = perKernel ? w[0] : w[1];
        }
        // When the channel count is not positive, it is unknown and the check is skipped.
        if (channels > 0 && count != std::size_t(channels))
            failLayer(layer, "'bias' has " + std::to_string(count) + " values for " + std::to_string(channels) +
                                 " output channels");
    }
    if (j.contains("weightFractionalLengths")) {
        TensorValues f = readTensor(layer, j, "weightFractionalLengths", {"int8"}, 0);
        if (f.hasData)
            attr->weightFractionalLengths = std::make_shared<std::vector<unsigned char>>(std::move(f.bytes));
    }

    // Each quant entry fills its own pair of scale and zero-point lists on the attribute.
    readQuant(layer, j, "input", attr->inputScales, attr->inputZeroPoints);
    readQuant(layer, j, "output", attr->outputScales, attr->outputZeroPoints);
    readQuant(layer, j, "weight", attr->weightScales, attr->weightZeroPoints);
    readQuant(layer, j, "bias", attr->biasScales, attr->biasZeroPoints);
    // Any integer from 0 is accepted; what each value means is left to later stages.
    if (j.contains("fusedActivation"))
        attr->fusedActivation = getInt(layer, j["fusedActivation"], "fusedActivation", 0);
    layer.attr = attr;
}

void Importer::readPool(LayerSpec& layer, json const& j)
{
    auto attr = std::make_shared<QELM::PoolAttr>();
    // Pooling has no default pool type and no default kernel, so both must be given.
    if (!j.contains("poolType"))
        failLayer(layer, "'poolType' is missing (MaxPool or AvgPool)");
    attr->poolType = getString(layer, j["poolType"], "poolType");
    if (attr->poolType != "MaxPool" && attr->poolType != "AvgPool")
        failLayer(layer, "'poolType' is '" + attr->poolType + "'; it must be MaxPool or AvgPool");
    attr->padType = j.contains("padType") ? getString(layer, j["padType"], "padType") : "VALID";
    checkPadType(attr->padType, [&](std::string const& m) { failLayer(layer, m); });
    if (j.contains("pads"))
        attr->pads = getInts(layer, j["pads"], "pads", 0, 4, kMaxWindow);
    if (j.contains("strides"))
        attr->strides = getInts(layer, j["strides"], "strides", 1, 4, kMaxWindow);
    if (!j.contains("kernel"))
        failLayer(layer, "'kernel' is missing (4 entries in the stored shape order)");
    // The kernel takes four entries in the stored shape order, each from 1 to kMaxWindow.
    attr->kernel = getInts(layer, j["kernel"], "kernel", 1, 4, kMaxWindow);
    readQuant(layer, j, "input", attr->inputScales, attr->inputZeroPoints);
    readQuant(layer, j, "output", attr->outputScales, attr->outputZeroPoints);
    if (j.contains("fusedActivation"))
        attr->fusedActivation = getInt(layer, j["fusedActivation"], "fusedActivation", 0);
    layer.attr = attr;
}

// Fields are read in a fixed order: the name first, so later messages can name the layer, then the
// type, the allowed-field checks, the blob lists and shapes, and last the fields of the layer's
// kind.
LayerSpec Importer::readLayer(json const& j, std::size_t index)
{
    LayerSpec layer;
    layer.index = index;
    if (!j.is_object())
        failLayer(layer, "a layer must be an object");
    if (!j.contains("name"))
        failLayer(layer, "'name' is missing");
    layer.name = getString(layer, j["name"], "name");
    if (layer.name.empty())
        failLayer(layer, "'name' is empty");
    if (!j.contains("type"))
        failLayer(layer, "'type' is missing");
    layer.type = getString(layer, j["type"], "type");
    if (layer.type.empty())
        failLayer(layer, "'type' is empty");
    // The network model compares type names exactly, the graph model ignoring
    // case: a name in the wrong case would be treated as two different kinds.
    QELM::NodeLayerType const known = QELM::layerTypeFromName(layer.type);
    // A type that layerTypeFromName recognises must match layerTypeName's spelling exactly. Types
    // it does not know pass through with the Basic kind.
    if (known != QELM::LT_Unknown && layer.type != QELM::layerTypeName(known))
        failLayer(layer, "type '" + layer.type + "' must be written '" + QELM::layerTypeName(known) + "'");
    layer.kind = attrKindOf(layer.type);

    std::vector<std::string> allowed = kCommonFields;
    for (auto const& f : specificFields(layer.kind))
        allowed.push_back(f);
    // Every key is checked against the common fields plus those of the layer's kind, so a field of
    // another kind is refused.
    for (auto const& [key, value] : j.items()) {
        (void)value;
        if (!contains(allowed, key))
            failLayer(layer, "unknown field '" + key + "' for " + aLayer(layer.type) + " (known: " +
                                 joinNames(allowed) + ")");
    }
    // Quant keys are checked here, before the kind readers, which only look up the keys they
    // expect.
    if (j.contains("quant")) {
        if (!j["quant"].is_object())
            failLayer(layer, "'quant' must be an object");
        std::vector<std::string> const q = quantFields(layer.kind);
        for (auto const& [key, value] : j["quant"].items()) {
            (void)value;
            if (!contains(q, key))
                failLayer(layer, "unknown field 'quant." + key + "' for " + aLayer(layer.type) + " (known: " +
                                     joinNames(q) + ")");
        }
    }

    // "inputs" may be left out; checkStructure later decides which layer types may have none.
    if (j.contains("inputs"))
        layer.inputs = getStrings(layer, j["inputs"], "inputs");
    if (!j.contains("outputs"))
        failLayer(layer, "'outputs' is missing");
    layer.outputs = getStrings(layer, j["outputs"], "outputs");
    if (layer.outputs.empty())
        failLayer(layer, "'outputs' is empty; every layer writes at least one blob");
    if (j.contains("shapes")) {
        if (!j["shapes"].is_object())
            failLayer(layer, "'shapes' must be an object from blob name to shape");
        for (auto const& [blob, shape] : j["shapes"].items()) {
            // This check needs both blob lists, which is why "shapes" is read after them.
            if (!contains(layer.inputs, blob) && !contains(layer.outputs, blob))
                failLayer(layer, "'shapes' names blob '" + blob + "', which the layer neither reads nor writes");
            layer.shapes[blob] = getShape(layer, shape, blob);
        }
    }

    // Reads the quantisation and fused activation that every BasicAttr-derived kind shares.
    auto basic = [&](QELM::BasicAttr& attr) {
        readQuant(layer, j, "input", attr.input);
        readQuant(layer, j, "output", attr.output);
        if (j.contains("fusedActivation"))
            attr.fusedActivation = getInt(layer, j["fusedActivation"], "fusedActivation", 0);
    };

    switch (layer.kind) {
    case AttrKind::Conv:
        readConv(layer, j);
        break;
    case AttrKind::Pool:
        readPool(layer, j);
        break;
    case AttrKind::Basic: {
        auto attr = std::make_shared<QELM::BasicAttr>();
        basic(*attr);
        layer.attr = attr;
        break;
    }
    case AttrKind::Reshape: {
        auto attr = std::make_shared<QELM::ReshapeAttr>();
        basic(*attr);
        if (!j.contains("dims"))
            failLayer(layer, "'dims' is missing");
        // Each entry must be at least -1; a -1 is filled in when the shape is computed.
        attr->dims = getInts(layer, j["dims"], "dims", -1, 0);
        if (attr->dims.size() != 2 && attr->dims.size() != 4)
            failLayer(layer, "'dims' has " + std::to_string(attr->dims.size()) + " entries; it needs 2 or 4");
        layer.attr = attr;
        break;
    }
    case AttrKind::Eltwise: {
        auto attr = std::make_shared<QELM::EltwiseAttr>();
        basic(*attr);
        readQuant(layer, j, "input2", attr->input2);
        if (!j.contains("operation"))
            failLayer(layer, "'operation' is missing (Add, Multiply or Maximum)");
        attr->operation = getString(layer, j["operation"], "operation");
        // The codegen has no operation for any other name.
        if (attr->operation != "Add" && attr->operation != "Multiply" && attr->operation != "Maximum")
            failLayer(layer, "'operation' is '" + attr->operation + "'; it must be Add, Multiply or Maximum");
        layer.attr = attr;
        break;
    }
    case AttrKind::Concat: {
        auto attr = std::make_shared<QELM::ConcatAttr>();
        basic(*attr);
        if (j.contains("axis"))
            attr->axis = getInt(layer, j["axis"], "axis", 0);
        if (attr->axis > 3)
            failLayer(layer, "'axis' must be 0 to 3");
        layer.attr = attr;
        break;
    }
    case AttrKind::Slice: {
        auto attr = std::make_shared<QELM::SliceAttr>();
        basic(*attr);
        if (j.contains("axis"))
            attr->axis = getInt(layer, j["axis"], "axis", 0);
        if (attr->axis > 3)
            failLayer(layer, "'axis' must be 0 to 3");
        if (j.contains("points"))
            attr->points = getInts(layer, j["points"], "points", 1, 0);
        layer.attr = attr;
        break;
    }
    case AttrKind::PReLU: {
        auto attr = std::make_shared<QELM::PReLUAttr>();
        basic(*attr);
        if (j.contains("slopes"))
            attr->slopes = getFloats(layer, j["slopes"], "slopes");
        layer.attr = attr;
        break;
    }
    case AttrKind::InnerProduct: {
        auto attr = std::make_shared<QELM::InnerProductAttr>();
        basic(*attr);
        readQuant(layer, j, "weight", attr->weight);
        readQuant(layer, j, "bias", attr->bias);
        if (j.contains("weights")) {
            TensorValues w = readTensor(layer, j, "weights", {"uint8", "int8", "float32"}, 2);
            layer.tensorShapes.emplace_back(w.name, w.shape);
            // The output count comes from the weights' first extent. Example: weights [10,256]
            // make outputCount 10, and an explicit "outputCount" of 12 would then be refused.
            attr->outputCount = w.shape[0];
            if (w.dtype == "float32")
                attr->floatWeights = std::make_shared<std::vector<float>>(std::move(w.floats));
            else if (w.hasData)
                attr->weights = std::make_shared<std::vector<unsigned char>>(std::move(w.bytes));
        }
        if (j.contains("outputCount")) {
            int const n = getInt(layer, j["outputCount"], "outputCount", 1);
            if (j.contains("weights") && n != attr->outputCount)
                failLayer(layer, "'outputCount' is " + std::to_string(n) + " but the weights shape has " +
                                     std::to_string(attr->outputCount) + " outputs");
            attr->outputCount = n;
        }
        if (j.contains("bias")) {
            TensorValues b = readTensor(layer, j, "bias", {"int32", "float32"}, 0);
            layer.tensorShapes.emplace_back(b.name, b.shape);
            // A bias tensor turns biasTerm on; an explicit "biasTerm", read afterwards, overrides
            // that.
            attr->biasTerm = true;
            if (b.dtype == "float32")
                attr->floatBiases = std::make_shared<std::vector<float>>(std::move(b.floats));
            else if (b.hasData)
                attr->biases = std::make_shared<std::vector<int32_t>>(std::move(b.ints));
        }
        if (j.contains("biasTerm"))
            attr->biasTerm = getBool(layer, j["biasTerm"], "biasTerm");
        layer.attr = attr;
        break;
    }
    case AttrKind::AsymmetricPad: {
        auto attr = std::make_shared<QELM::AsymmetricPadAttr>();
        basic(*attr);
        if (!j.contains("pads"))
            failLayer(layer, "'pads' is missing (top, bottom, left, right)");
        // The four pads are read in the order top, bottom, left, right.
        std::vector<int> const p = getInts(layer, j["pads"], "pads", 0, 4, kMaxWindow);
        attr->top = p[0];
        attr->bottom = p[1];
        attr->left = p[2];
        attr->right = p[3];
        layer.attr = attr;
        break;
    }
    }
    return layer;
}

// What the network model's operations assume of the wiring: unique names,
// one producer per blob, a producer for every input, and the one-output
// layers that its removal passes bypass.
void Importer::checkStructure(std::vector<LayerSpec> const& layers)
{
    // Reports both positions of a repeated name. Example: "the name is used by layers #2 and #5".
    std::map<std::string, LayerSpec const*> byName;
    for (auto const& layer : layers) {
        auto const [it, fresh] = byName.emplace(layer.name, &layer);
        if (!fresh)
            failLayer(layer, "the name is used by layers #" + std::to_string(it->second->index) + " and #" +
                                 std::to_string(layer.index));
    }
    // Rebuilt from scratch. Each blob may have only one writer, and the pointers refer into the
    // caller's vector.
    _producers.clear();
    for (auto const& layer : layers) {
        for (auto const& blob : layer.outputs) {
            auto const [it, fresh] = _producers.emplace(blob, &layer);
            if (!fresh)
                failLayer(layer, "blob '" + blob + "' is also produced by layer '" + it->second->name + "'");
        }
    }
    for (auto const& layer : layers) {
        // Only Input layers may have no inputs, and they must have none.
        if (layer.type == "Input" && !layer.inputs.empty())
            failLayer(layer, "an Input layer reads no blobs");
        if (layer.inputs.empty() && layer.type != "Input")
            failLayer(layer, "reads no blobs; only an Input layer may have no inputs");
        // The graph and codegen give these kinds one input, or two for the
        // two-input operations; other kinds are left to the later stages.
        static std::set<std::string> const oneInput = {
            "Convolution", "Deconvolution", "Pooling", "AsymmetricPad", "InnerProduct", "ReLU", "ReLU6", "PReLU",
            "Sigmoid", "TanH", "Power", "Flatten", "Reshape", "Slice", "Permute", "ArgMax", "Fake", "Ignored"};
        static std::set<std::string> const twoInputs = {"Eltwise", "Crop", "PriorBox"};
        // Types in neither set get 0, which means their input count is not checked here.
        std::size_t const wanted = oneInput.count(layer.type) ? 1 : twoInputs.count(layer.type) ? 2 : 0;
        if (wanted != 0 && layer.inputs.size() != wanted)
            failLayer(layer, aLayer(layer.type) + " reads " + (wanted == 1 ? "one blob" : "two blobs") +
                                 ", not " + std::to_string(layer.inputs.size()));
        // The data filler asserts a 3-entry PriorBox output, a shape the layer
        // model cannot hold (2 or 4 entries).
        if (layer.type == "PriorBox")
            failLayer(layer, "PriorBox layers cannot be compiled: their output would need a 3-entry shape");
        // Every input needs a producer somewhere in the file. File order does not matter here;
        // cycles are found in orderLayers.
        for (auto const& blob : layer.inputs)
            if (!_producers.count(blob))
                failLayer(layer, "input blob '" + blob + "' is produced by no layer");
        // Fake layers count as bypassed only when removeFake will run.
        bool const bypassed = layer.type == "Ignored" || layer.type == "Reshape" || layer.type == "Concat" ||
                              (layer.type == "Fake" && _removeFake);
        if (bypassed && layer.outputs.size() != 1)
            failLayer(layer, aLayer(layer.type) + " must write exactly one blob, not " +
                                 std::to_string(layer.outputs.size()));
        // A convolution needs both kernel size and output channels given, or a weights shape
        // together with setKernelInfo.
        if (layer.kind == AttrKind::Conv && !layer.kernelGiven && !(_setKernelInfo && layer.weightShapeGiven))
            failLayer(layer, "kernel size and output channels are unknown: give 'weights' with a shape "
                             "(and prepare.setKernelInfo) or 'kernelSize' and 'outputChannels'");
    }
    // A producer feeding a concatenation writes straight into the
    // concatenation's buffer, so it can feed only one of them.
    std::map<std::string, LayerSpec const*> concatOf;
    for (auto const& layer : layers) {
        if (layer.type != "Concat")
            continue;
        for (auto const& blob : layer.inputs) {
            // A Concat that lists the same blob twice passes; two different Concats that share a
            // blob are refused.
            auto const [it, fresh] = concatOf.emplace(blob, &layer);
            if (!fresh && it->second != &layer)
                failLayer(layer, "blob '" + blob + "' also feeds Concat '" + it->second->name +
                                     "'; a blob can be written into one concatenation only");
        }
    }
    std::map<std::string, std::vector<int>> tensors;
    for (auto const& layer : layers) {
        for (auto const& [name, shape] : layer.tensorShapes) {
            // A tensor name shared by several layers must keep one shape. Example: "w" as
            // [8,3,3,3] in one layer and [8,3,1,1] in another is refused.
            auto const [it, fresh] = tensors.emplace(name, shape);
            if (!fresh && it->second != shape)
                failLayer(layer, "tensor '" + name + "' has shape " + shapeText(shape) + " here and " +
                                     shapeText(it->second) + " in another layer");
        }
    }
}

// The on-device quantisation fillers read the first scale and zero point of
// these lists; an empty one would end the compilation with a bare range error.
void Importer::checkQuantisedPath(std::vector<LayerSpec> const& layers) const
{
    QELM::CompileOptions const& options = QELM::CompileOptions::GetInstance();
    // This runs only when input kind 1 is set. Zero points are required only when the quantisation
    // type is 2.
    if (options.inputKind != 1)
        return;
    bool const zeroPoints = options.quantizationType == 2;
    auto require = [&](LayerSpec const& layer, bool present, char const* what) {
        if (!present)
            failLayer(layer, std::string("the quantised path (input kind 1) needs ") + what);
    };
    for (auto const& layer : layers) {
        // Only layers of type Convolution are checked for scales. A Deconvolution also holds a
        // ConvAttr, but fails both tests here and is not checked.
        if (auto conv = std::dynamic_pointer_cast<QELM::ConvAttr>(layer.attr); conv && layer.type == "Convolution") {
            require(layer, !conv->inputScales.empty(), "quant.input.scales");
            require(layer, !conv->weightScales.empty(), "quant.weight.scales");
            require(layer, !conv->outputScales.empty(), "quant.output.scales");
            if (zeroPoints) {
                require(layer, !conv->inputZeroPoints.empty(), "quant.input.zeroPoints (quantType 2)");
                require(layer, !conv->weightZeroPoints.empty(), "quant.weight.zeroPoints (quantType 2)");
                require(layer, !conv->outputZeroPoints.empty(), "quant.output.zeroPoints (quantType 2)");
            }
        } else if (auto pool = std::dynamic_pointer_cast<QELM::PoolAttr>(layer.attr); pool && zeroPoints) {
            require(layer, !pool->inputZeroPoints.empty(), "quant.input.zeroPoints (quantType 2)");
        }
    }
}

// Kahn's algorithm over the file's layers. Layers left over sit on or
// behind a cycle.
std::vector<std::size_t> Importer::orderLayers(std::vector<LayerSpec> const& layers,
                                               std::vector<std::string>& unordered)
{
    // pending counts each layer's unresolved input entries. A layer that reads one blob twice is
    // listed twice in readers, so it also counts down twice.
    std::map<std::string, std::vector<std::size_t>> readers;
    std::vector<std::size_t> pending(layers.size());
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        pending[i] = layers[i].inputs.size();
        for (auto const& blob : layers[i].inputs)
            readers[blob].push_back(i);
        // Input layers start ready, since they have no inputs.
        if (pending[i] == 0)
            ready.push_back(i);
    }
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        // ready is used as a stack, so the result is a valid order but usually not the file's
        // order.
        std::size_t const i = ready.back();
        ready.pop_back();
        order.push_back(i);
        for (auto const& blob : layers[i].outputs)
            for (std::size_t reader : readers[blob])
                if (--pending[reader] == 0)
                    ready.push_back(reader);
    }
    // A layer whose count never reaches 0 waits on a cycle, either directly or through a layer
    // that sits on one.
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (pending[i] != 0)
            unordered.push_back(layers[i].name);
    return order;
}

// Follows shape ranks the way the network model will compute the shapes:
// convolution and pooling need a 4-entry input and write 4 entries, other
// layers pass their first input's shape to their first output. Every other
// blob needs a shape from the file.
void Importer::checkShapes(std::vector<LayerSpec> const& layers, std::vector<std::size_t> const& order)
{
    // rank holds the shape rank of each blob known so far. Because layers arrive in topological
    // order, a missing input rank means the producer computes none.
    std::map<std::string, std::size_t> rank;
    for (std::size_t i : order) {
        LayerSpec const& layer = layers[i];
        for (auto const& blob : layer.inputs)
            if (!rank.count(blob))
                failLayer(layer, "input blob '" + blob + "' has no shape: layer '" + _producers.at(blob)->name +
                                     "' does not compute it; give it under that layer's 'shapes'");
        bool const convLike = layer.kind == AttrKind::Conv || layer.kind == AttrKind::Pool;
        // Earlier checks give convolution and pooling layers exactly one input, so inputs[0]
        // exists.
        if (convLike && rank.at(layer.inputs[0]) != 4)
            failLayer(layer, "input blob '" + layer.inputs[0] + "' has a 2-entry shape; " + aLayer(layer.type) +
                                 " needs 4 entries");
        for (std::size_t k = 0; k < layer.outputs.size(); ++k) {
            std::string const& blob = layer.outputs[k];
            auto const given = layer.shapes.find(blob);
            // Input layers must give a shape for every output blob.
            if (layer.type == "Input") {
                if (given == layer.shapes.end())
                    failLayer(layer, "the shape of blob '" + blob + "' is missing under 'shapes'");
                rank[blob] = given->second.size();
            } else if (convLike) {
                // Convolution and pooling write 4 entries to every output.
                rank[blob] = 4;
            } else if (k == 0 && layer.kind == AttrKind::Reshape) {
                // A reshape's first output takes the rank of its dims.
                rank[blob] = std::static_pointer_cast<QELM::ReshapeAttr>(layer.attr)->dims.size();
            } else if (k == 0) {
                // The first output of other layers copies the first input's rank; Input layers,
                // which have no inputs, were handled above.
                rank[blob] = rank.at(layer.inputs[0]);
            } else if (given != layer.shapes.end()) {
                // Later outputs are known only from "shapes". Example: a Slice writing a and b
                // gives a its input's rank, but b needs an entry, or a reader of b is refused
                // above.
                rank[blob] = given->second.size();
            }
        }
    }
}

std::shared_ptr<QELM::NNNetwork> Importer::build(std::vector<LayerSpec> const& layers)
{
    auto network = std::make_shared<QELM::NNNetwork>();
    for (auto const& def : layers) {
        std::shared_ptr<QELM::NNLayer> layer;
        // The layer class is chosen by kind for convolution and pooling, by type for the four
        // computed-shape kinds, and otherwise the base class copies the first input's shape.
        if (def.kind == AttrKind::Conv)
            layer = std::make_shared<QELM::NNConvLayer>(def.name, def.type, def.inputs, def.outputs, def.attr);
        else if (def.kind == AttrKind::Pool)
            layer = std::make_shared<QELM::NNPoolLayer>(def.name, def.type, def.inputs, def.outputs, def.attr);
        else if (def.type == "Concat" || def.type == "InnerProduct" || def.type == "Reshape" ||
                 def.type == "AsymmetricPad")
            layer = std::make_shared<ComputedShapeLayer>(def.name, def.type, def.inputs, def.outputs, def.attr);
        else
            layer = std::make_shared<QELM::NNLayer>(def.name, def.type, def.inputs, def.outputs, def.attr);
        // Shapes from the file are stored before setUpNetwork, so blobs that no layer computes
        // still have them.
        for (auto const& [blob, shape] : def.shapes)
            layer->getShapeMap()[blob] = shape;
        // Tensor shapes go into the network's table, which every layer shares; checkStructure has
        // already made shared names agree.
        for (auto const& [name, shape] : def.tensorShapes)
            network->tensorShapes()[name] = shape;
        network->addLayer(layer);
    }
    return network;
}

// The graph reads every input shape from the consuming layer itself; shape
// computation stores only the first input's, so the others come from their
// producers. Then the library's validation checks every layer (all problems
// at once), and a concatenation's inputs must agree outside its axis.
void Importer::completeShapes(QELM::NNNetwork& network)
{
    for (auto const& layer : network.layers()) {
        auto& shapes = layer->getShapeMap();
        for (auto const& blob : layer->getInputs()) {
            auto const known = shapes.find(blob);
            // A shape already stored and not empty is kept; only missing or empty ones are filled.
            if (known != shapes.end() && !known->second.empty())
                continue;
            // Blobs without a producer are left as they are.
            auto const producer = network.producerMap().find(blob);
            if (producer != network.producerMap().end())
                shapes[blob] = producer->second->getShapeMap()[blob];
        }
    }
    try {
        // validate reports every problem at once. A single problem is passed on as it stands;
        // several use the exception's combined text.
        QELM::validate(network);
    } catch (QELM::ValidationError const& e) {
        // One problem fits on the file's line.
        fail(e.problems().size() == 1 ? e.problems()[0] : std::string(e.what()));
    }
    for (auto const& layer : network.layers()) {
        if (layer->getType() != "Concat")
            continue;
        // The type test above ensures this layer was built with a ConcatAttr.
        auto const& concat = static_cast<QELM::ConcatAttr const&>(*layer->getAttr());
        std::vector<int> const first = layer->getInputShape(0);
        for (std::size_t i = 1; i < layer->getInputs().size(); ++i) {
            std::vector<int> const other = layer->getInputShape(static_cast<int>(i));
            // Each input is compared with the first on every axis except the concatenation's.
            // Example: [1,3,8,8] and [1,5,8,4] on axis 1 are refused because their W differs.
            for (int axis = 0; axis < 4; ++axis)
                if (axis != concat.axis && other[axis] != first[axis])
                    fail("layer '" + layer->getName() + "': input blobs '" + layer->getInputs()[0] + "' " +
                         shapeText(first) + " and '" + layer->getInputs()[i] + "' " + shapeText(other) +
                         " (N,C,H,W) differ outside the concatenation axis " + std::to_string(concat.axis));
        }
    }
}

// The fixed-point kernel filler takes float weights from the layer (unless
// they come from the data files); the validation has checked the count of
// those given, so here they must only be there.
void Importer::checkFixedPointKernels(QELM::NNNetwork& network) const
{
    QELM::CompileOptions const& options = QELM::CompileOptions::GetInstance();
    // Weights come from data files only when a data path is set and the quantised-input flag is
    // on, whichever options set them.
    bool const fromDataFiles = !options.dataPath.empty() && Configuration::FRONTEND_USE_QUANTIZED_INPUT;
    if (options.inputKind == 1 || fromDataFiles)
        return;
    for (auto const& layer : network.layers()) {
        std::shared_ptr<std::vector<float>> weights;
        if (layer->getType() == "Convolution")
            weights = static_cast<QELM::ConvAttr const&>(*layer->getAttr()).floatWeights;
        else if (layer->getType() == "InnerProduct")
            weights = static_cast<QELM::InnerProductAttr const&>(*layer->getAttr()).floatWeights;
        else
            continue;
        // A float32 weights tensor with no data leaves an empty vector, which is refused just like
        // a missing one.
        if (!weights || weights->empty())
            fail("layer '" + layer->getName() + "': the fixed-point path (input kind " +
                 std::to_string(options.inputKind) + ") needs float32 weights, the layer has none");
    }
}

std::shared_ptr<QELM::NNNetwork> Importer::run(std::string const& text, std::vector<OptionOverride> const& overrides)
{
    // Malformed JSON, too-deep nesting and repeated keys are all refused here, before any field is
    // read.
    json const doc = parseText(text, _name);
    if (!doc.is_object())
        fail("the top level must be an object with \"format\": \"qelm-network\"");
    // Unknown top-level keys are refused before anything else is read.
    for (auto const& [key, value] : doc.items()) {
        (void)value;
        if (key != "format" && key != "version" && key != "options" && key != "prepare" && key != "layers" &&
            key != "comment")
            fail("unknown top-level field '" + key + "' (known: format, version, options, prepare, layers, comment)");
    }
    // Comparing a JSON value with a string is false when the value is not a string, so a number as
    // "format" is refused too.
    if (!doc.contains("format") || doc["format"] != kFormatName)
        fail("\"format\" must be \"qelm-network\"");
    if (!doc.contains("version") || doc["version"] != kFormatVersion)
        fail("\"version\" must be 1");
    // Options come before any step that reads them: checkQuantisedPath, the layout in storedAxis,
    // and checkFixedPointKernels. Prepare comes before checkStructure, which reads both prepare
    // flags.
    readOptions(doc, overrides);
    readPrepare(doc);

    // An empty list is refused as well as a missing one.
    if (!doc.contains("layers") || !doc["layers"].is_array() || doc["layers"].empty())
        fail("\"layers\" must be a non-empty list");
    // Every layer is read before any is refused, so that all their problems
    // are reported at once.
    std::vector<LayerSpec> layers;
    importcore::ProblemCollector problems(_name);
    std::size_t index = 0;
    // Indexes start at 1, matching LayerSpec.index. A layer that fails is dropped from the list,
    // and throwIfAny stops the run if any failed, so later checks only see complete layers.
    for (auto const& j : doc["layers"]) {
        try {
            layers.push_back(readLayer(j, ++index));
        } catch (ImportError const& e) {
            problems.add(e);
        }
    }
    problems.throwIfAny();
    // The file's order is kept before the checks; importFile hands it to the caller only after a
    // successful run.
    for (auto const& layer : layers)
        _layerOrder.push_back(layer.name);

    checkStructure(layers);
    checkQuantisedPath(layers);
    std::vector<std::string> unordered;
    // The order exists only for checkShapes; build adds the layers in file order.
    std::vector<std::size_t> const order = orderLayers(layers, unordered);
    if (!unordered.empty()) {
        // The network's own sort reports the failure in its log as well.
        build(layers)->topologySort();
        fail("layers that cannot be ordered (a cycle): " + joinNames(unordered));
    }
    checkShapes(layers, order);

    // setKernelInfo runs before setUpNetwork; removeFake runs after it, so fake layers still take
    // part in computing the shapes.
    std::shared_ptr<QELM::NNNetwork> network = build(layers);
    // Shapes are computed inside setUpNetwork from the kernel size and the
    // channel counts, so setKernelInfo goes first.
    if (_setKernelInfo)
        network->setKernelInfo();
    try {
        network->setUpNetwork();
    } catch (std::runtime_error const& e) {
        // The overflow errors from ComputedShapeLayer and errors from the network's setup become
        // one ImportError for the file.
        fail(e.what());
    }
    if (_removeFake)
        network->removeFake();
    // Must follow setUpNetwork, because it copies the shapes that step computed.
    completeShapes(*network);
    checkFixedPointKernels(*network);
    return network;
}

} // namespace

std::shared_ptr<QELM::NNNetwork> importText(std::string const& text, std::string const& name,
                                            std::string const& baseDir, std::vector<OptionOverride> const& overrides)
{
    // A refused file leaves the compile options as they were before it.
    importcore::CompileOptionsGuard guard;
    // If run throws, commit is never reached and the guard restores the options.
    std::shared_ptr<QELM::NNNetwork> network = Importer(name, baseDir).run(text, overrides);
    guard.commit();
    return network;
}

std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path, std::vector<OptionOverride> const& overrides)
{
    std::vector<std::string> layerOrder;
    // The layer order is collected and then discarded.
    return importFile(path, overrides, layerOrder);
}

std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path, std::vector<OptionOverride> const& overrides,
                                            std::vector<std::string>& layerOrder)
{
    std::error_code ec;
    // A directory is refused with its own message before any attempt to open it.
    if (fs::is_directory(path, ec))
        throw ImportError(path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    // errno still holds the reason from the failed open when strerror reads it.
    if (!in)
        throw ImportError(path + ": cannot be opened: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // Only a hard read error is refused here; an empty file goes on to fail as JSON.
    if (in.bad())
        throw ImportError(path + ": cannot be read");
    // The file's folder is the base directory. For a bare name such as "net.json" it is empty, so
    // weight files resolve against the working directory and "dataPath" stays as written.
    Importer importer(path, fs::path(path).parent_path().string());
    auto network = importer.run(text.str(), overrides);
    // Assigned only after run returns, so the caller's list is unchanged when the import fails.
    layerOrder = importer.layerOrder();
    return network;
}

// No overrides are applied; the file's options are used as they stand.
std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path) { return importFile(path, {}); }

} // namespace netjson
} // namespace QELM
