// The view over the registered data and operation nodes, registration, the
// dumpers, the order file and the dispatch of graph nodes to translation.
#include "NNGraphCgObject.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "Configuration.h"
#include "LayerKindTraits.h"
#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "NNGraphDataNode.h"
#include "QelmAssert.h"

namespace QELM {

using namespace cgtranslate;

// Default construction: all lists and maps start empty.
NNGraphCgObject::NNGraphCgObject() = default;
NNGraphCgObject::~NNGraphCgObject() = default;

// ------------------------------------------------------------------ the view

DataID const& NNGraphCgObject::getInputID(unsigned int i) const
{
    // Throws rather than asserts, so an index past the inputs fails in release builds too.
    if (i >= _inputIds.size())
        throw std::runtime_error("No inID");
    return *_inputIds[i];
}

DataID const& NNGraphCgObject::getOutputID(unsigned int i) const
{
    if (i >= _outputIds.size())
        throw std::runtime_error("No outID");
    return *_outputIds[i];
}

unsigned int NNGraphCgObject::numInput() const { return static_cast<unsigned int>(_inputIds.size()); }
unsigned int NNGraphCgObject::numOutput() const { return static_cast<unsigned int>(_outputIds.size()); }

// Reuses the feature id's value unchanged as the data id.
DataID NNGraphCgObject::getDataID(NPU::Graph::Data::FeatureID const& fid) const { return DataID(fid.value); }

unsigned int NNGraphCgObject::getDataCount() const { return static_cast<unsigned int>(_dataList.size()); }

NPU::Graph::Data::Node const& NNGraphCgObject::getDataNode(DataID const& id) const
{
    // The assert guards the lookup; the second find repeats the first.
    QELM_ASSERT(_dataMap.find(id) != _dataMap.end());
    return *_dataMap.find(id)->second;
}

// Visits the data nodes in registration order.
void NNGraphCgObject::iter(data_fn_t const& data_fn) const
{
    QELM_ASSERT(data_fn != nullptr);
    for (auto const& node : _dataList)
        data_fn(*node);
}

unsigned int NNGraphCgObject::getOpCount() const { return static_cast<unsigned int>(_opList.size()); }

// Returns a copy of every operation registered under this id, since appendOpNode can put several
// under one id; returns an empty vector for an unknown id.
std::vector<std::shared_ptr<NPU::Graph::Op::Node>> NNGraphCgObject::getOpNode(OpID const& id) const
{
    auto it = _opMap.find(id);
    if (it == _opMap.end())
        return {};
    return it->second;
}

// Visits the operations in registration order, which is also the order checkCompleteness relies on
// for reads and writes.
void NNGraphCgObject::iter(op_fn_t const& op_fn) const
{
    QELM_ASSERT(op_fn != nullptr);
    unsigned int const total = getOpCount();
    // Checked once: the progress records are the only cost when logging is off.
    bool const progress = Logging::enabled(0);
    unsigned int k = 0;
    for (auto const& node : _opList) {
        op_fn(*node);
        ++k;
        if (progress) {
            Logging::NamedPoint np("NNGraphCgObject");
            // The "\r" makes each progress record overwrite the previous one on a terminal; the
            // "\n" after the loop ends that line.
            np.stream(0) << "Evaluate Operator (current/total): " << k << "/" << total << "\r" << std::flush;
        }
    }
    if (progress) {
        Logging::NamedPoint np("NNGraphCgObject");
        np.stream(0) << "\n";
    }
}

// ------------------------------------------------------------- registration

void NNGraphCgObject::registerDataNode(std::shared_ptr<NPU::Graph::Data::Node> const& cg)
{
    // Callers check the map first: emplace keeps an existing entry for a duplicate id, but the
    // list would still grow.
    QELM_ASSERT(cg != nullptr);
    _dataList.push_back(cg);
    _dataMap.emplace(cg->id(), cg);
}

// Throws when newId is taken; otherwise registers a feature node with a copy of shape whose layout
// flag is set, and returns newId. who prefixes the error message.
DataID NNGraphCgObject::registerLayoutCopy(DataID const& newId, NN::Feature::Shape const& shape, char const* who)
{
    if (_dataMap.find(newId) != _dataMap.end())
        throw std::runtime_error(std::string(who) + "data node is(" + std::to_string(newId.value) +
                                 ") is already exist!");
    NN::Feature::Shape copy = shape;
    copy.layout = true;
    NNGraphFeatureNode const feature(newId, copy);
    registerDataNode(feature.cgNode());
    return newId;
}

// The first user of a shared data node registers it; later calls return without change.
void NNGraphCgObject::appendNewData(std::shared_ptr<NNGraphDataNode>& dn)
{
    QELM_ASSERT(dn != nullptr);
    if (_dataMap.find(dn->id()) != _dataMap.end())
        return;  // shared input: its first user registered it
    registerDataNode(dn->cgNode());
}

// Linear scan over the recorded outputs.
bool NNGraphCgObject::isOutput(DataID const& id) const
{
    return std::any_of(_outputIds.begin(), _outputIds.end(), [&id](auto const& p) { return *p == id; });
}

// Ids and names are pushed together, so index i of each refers to the same output; dumpOrder
// depends on this.
void NNGraphCgObject::recordOutput(DataID const& id, std::string const& name)
{
    _outputIds.push_back(std::make_shared<DataID>(id));
    Logging::NamedPoint np("NNGraphCgObject");
    np.stream(0) << "outputOrder: " << name << std::endl;
    _outputNames.push_back(name);
}

// Registers the output data once. It becomes a network output only when its layer is the chosen
// intermediate output or has no successors. Some outputs get an Unflatten operation into a new
// layout copy, and that copy is what gets recorded.
void NNGraphCgObject::appendNewOutData(std::shared_ptr<NNGraphDataNode>& dn, NNGraphNode* node)
{
    QELM_ASSERT(dn != nullptr && node != nullptr);
    DataID const id = dn->id();
    if (_dataMap.find(id) != _dataMap.end())
        return;
    registerDataNode(dn->cgNode());

    // A layer with successors that is not the intermediate output keeps its data registered but is
    // not recorded as an output.
    if (!isIntermediateOutput(node) && !node->next().empty())
        return;
    if (isOutput(id))
        return;

    NN::Feature::Shape const shape = featureShape(*dn);
    // A convolution output shaped 1001x1x1 always takes the Unflatten route, whatever the
    // configuration says.
    bool const classifierConv =
        shape.s1 == 1001 && shape.s2 == 1 && shape.s3 == 1 && node->attr().type() == LT_Convolution;
    // Otherwise only a shape without its layout flag set is unflattened, and only when
    // CODEGEN_UNFLATTEN_OUTPUT is on.
    bool const unflatten = (!shape.layout && Configuration::CODEGEN_UNFLATTEN_OUTPUT) || classifierConv;

    std::string const name = layerName(node);
    if (!unflatten) {
        recordOutput(id, name);
        return;
    }
    // The new id comes from the shared static counter; the Unflatten operation reuses the layer's
    // op id and name.
    DataID newId = registerLayoutCopy(getNewDataId(), shape, "appendNewOutData");
    OpID op = opId(node);
    NNGraphCgUnflattenParam param;
    DataID from = id;
    appendNewOp(op, param, from, newId, name);
    // The copy, not the original data, is recorded as the network output.
    recordOutput(newId, name);
}

// These three register the node's first input, second input or first output data and return its
// id.
DataID NNGraphCgObject::appendInputDataNode(NNGraphNode* node)
{
    auto dn = node->attr().getFirstInDataNodes();
    appendNewData(dn);
    return dn->id();
}

DataID NNGraphCgObject::appendSecondInputDataNode(NNGraphNode* node)
{
    auto dn = node->attr().getInDataNodeByIndex(1);
    appendNewData(dn);
    return dn->id();
}

DataID NNGraphCgObject::appendOutputDataNode(NNGraphNode* node)
{
    auto dn = node->attr().getFirstOutDataNodes();
    appendNewOutData(dn, node);
    return dn->id();
}

// Puts the node in the ordered list and under its id in the map; several nodes may share one id.
template <typename CgNode, typename... Args>
void NNGraphCgObject::appendOpNode(OpID const& id, Args const&... args)
{
    auto op = std::make_shared<CgNode>(id, args...);
    _opList.push_back(op);
    _opMap[id].push_back(std::move(op));
}

// Defines the one-input appendNewOp overload for a kind by pasting its param and node type names.
#define QELM_APPEND_ONE_INPUT(Kind)                                                                       \
    void NNGraphCgObject::appendNewOp(OpID& id, NNGraphCg##Kind##Param& param, DataID& from, DataID& into, \
                                      std::string const& name)                                            \
    {                                                                                                     \
        appendOpNode<NNGraphCg##Kind##Node>(id, param, from, into, name);                                 \
    }
// Same for the two-input kinds, with from2 passed between from and into.
#define QELM_APPEND_TWO_INPUT(Kind)                                                                       \
    void NNGraphCgObject::appendNewOp(OpID& id, NNGraphCg##Kind##Param& param, DataID& from, DataID& from2, \
                                      DataID& into, std::string const& name)                              \
    {                                                                                                     \
        appendOpNode<NNGraphCg##Kind##Node>(id, param, from, from2, into, name);                          \
    }

QELM_APPEND_ONE_INPUT(Input)
QELM_APPEND_ONE_INPUT(Convolution)
QELM_APPEND_ONE_INPUT(Deconvolution)
QELM_APPEND_ONE_INPUT(FC)
QELM_APPEND_ONE_INPUT(Pooling)
QELM_APPEND_ONE_INPUT(Activation)
QELM_APPEND_ONE_INPUT(Reshape)
QELM_APPEND_ONE_INPUT(Flatten)
QELM_APPEND_ONE_INPUT(Unflatten)
QELM_APPEND_ONE_INPUT(Format)
QELM_APPEND_ONE_INPUT(Permute)
QELM_APPEND_ONE_INPUT(Slice)
QELM_APPEND_TWO_INPUT(Eltwise)
QELM_APPEND_TWO_INPUT(Crop)
QELM_APPEND_TWO_INPUT(PriorBox)

#undef QELM_APPEND_ONE_INPUT
#undef QELM_APPEND_TWO_INPUT

bool NNGraphCgObject::isIntermediateOutput(NNGraphNode* node)
{
    // Matches by layer name only, so every layer with that name counts.
    return layerName(node) == _intermediateOutputName;
}

// An id already recorded is ignored; ids and names stay in step, as dumpOrder writes the names by
// index.
void NNGraphCgObject::recordInput(DataID const& id, NNGraphNode* node)
{
    if (std::any_of(_inputIds.begin(), _inputIds.end(), [&id](auto const& p) { return *p == id; }))
        return;
    // The network's first layer is always input 0, whatever order the walk takes.
    if (node->id() == 1) {
        _inputIds.insert(_inputIds.begin(), std::make_shared<DataID>(id));
        _inputNames.insert(_inputNames.begin(), layerName(node));
    } else {
        _inputIds.push_back(std::make_shared<DataID>(id));
        _inputNames.push_back(layerName(node));
    }
}

// ----------------------------------------------------------------- dispatch

void NNGraphCgObject::recordFailure(uint32_t result, NNGraphNode* node, std::string reason)
{
    // Replaces any earlier failure. Node and layer details are filled only when a node, and then a
    // layer, is present.
    NNGraphCgFailure failure;
    failure.result = result;
    failure.reason = std::move(reason);
    if (node != nullptr) {
        failure.nodeId = node->id();
        failure.nodeType = node->attr().type();
        if (auto const& layer = node->attr().layer()) {
            failure.layerName = layer->getName();
            failure.layerType = layer->getType();
        }
    }
    _failure = std::move(failure);
}

// Returns 0 on success, 3 for a null node and 4 for a kind with no translation. An exception
// thrown by a translation is recorded with result 0 and rethrown.
uint32_t NNGraphCgObject::addGraphNode(NNGraphNode* node)
{
    if (node == nullptr) {
        char const* const message = "ERROR: fail to add graph node to NNGraphCgObject";
        Logging::NamedPoint np("NNGraphCgObject");
        np.stream(4) << message << std::endl;
        recordFailure(3, nullptr, message);
        return 3;
    }
    try {
        using kind::Translation;
        NodeLayerType const type = node->attr().type();
        kind::Traits const& traits = kindTraits(type);
        // The kind's traits choose the translation routine; Rectifier alone is split further.
        switch (traits.translation) {
        case Translation::Input: addInputGraphNode(node); break;
        case Translation::Convolution: addConvolutionGraphNode(node); break;
        case Translation::Pooling: addPoolingGraphNode(node); break;
        case Translation::Crop: addCropGraphNode(node); break;
        case Translation::Deconvolution: addDeconvolutionGraphNode(node); break;
        case Translation::InnerProduct: addInnerProductGraphNode(node); break;
        case Translation::Rectifier:
            // A rectifier that is also a table (ReLU6) is translated as a
            // table only on SOC0's fixed-point path: a look-up table without
            // a table would drop the quantised clamp.
            if (traits.lookUpTable && socType() == 0 && CompileOptions::GetInstance().inputKind != 1)
                addActivationGraphNode(node);
            else
                addReLUGraphNode(node, type);
            break;
        case Translation::LookUpTable: addActivationGraphNode(node); break;
        case Translation::Flatten: addFlattenGraphNode(node); break;
        case Translation::Reshape: addReshapeGraphNode(node); break;
        case Translation::Concat: addConcatGraphNode(node); break;
        case Translation::Slice: addSliceGraphNode(node); break;
        case Translation::Eltwise: addElemtWiseGraphNode(node); break;
        case Translation::PriorBox: addPriorBoxGraphNode(node); break;
        case Translation::Permute: addPermuteGraphNode(node); break;
        case Translation::None: {
            char const* const message =
                "ERROR: fail to add graph node to NNGraphCgObject because of non-supported operations";
            Logging::NamedPoint np("NNGraphCgObject");
            np.stream(4) << message << std::endl;
            recordFailure(4, node, message);
            return 4;
        }
        }
    } catch (std::exception const& e) {
        // A bare throw rethrows the original exception with its dynamic type intact.
        recordFailure(0, node, e.what());
        throw;
    }
    return 0;
}

// ------------------------------------------------------------------ dumping

std::ostream& operator<<(std::ostream& os, NNGraphCgObjectDataDumper const& dumper)
{
    // Both dumpers print one block per node through the printers, in registration order, after a
    // heading line.
    QELM_ASSERT(dumper.object != nullptr);
    os << "Data Nodes:" << "\n";
    dumper.object->iter(NNGraphCgObject::data_fn_t(
        [&os](NPU::Graph::Data::Node const& node) { node.accept(NNGraphCgDataNodePrinter(os)); }));
    os << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, NNGraphCgObjectOpDumper const& dumper)
{
    QELM_ASSERT(dumper.object != nullptr);
    os << "Op Nodes:" << "\n";
    NNGraphCgOpNodePrinter printer(os);
    dumper.object->iter(
        NNGraphCgObject::op_fn_t([&printer](NPU::Graph::Op::Node const& node) { node.accept(printer); }));
    os << "\n";
    return os;
}

namespace {
// Layer names are free text: quote them the way JSON strings require.
// Names without quotes, backslashes or control characters stay byte for byte.
std::string jsonEscaped(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        unsigned char const u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned int>(u));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}
} // namespace

// Writes dir/order.json, replacing any earlier file: inputs first, then outputs, each numbered by
// its position in its own list. Returns false when the file cannot be opened, else the stream's
// state after closing.
bool NNGraphCgObject::dumpOrder(std::string dir)
{
    std::ofstream out(dir + "/order.json", std::ios::out | std::ios::trunc);
    if (!out.is_open())
        return false;
    out << "{\n";
    out << "    \"buffers\" : [\n";
    for (std::size_t i = 0; i < _inputNames.size(); ++i) {
        out << "        {\n";
        out << "            \"type\" : \"input\",\n";
        out << "            \"name\" : \"" << jsonEscaped(_inputNames[i]) << "\",\n";
        out << "            \"order\" : " << i << "\n";
        out << "        },\n";
    }
    for (std::size_t j = 0; j < _outputNames.size(); ++j) {
        out << "        {\n";
        out << "            \"type\" : \"output\",\n";
        out << "            \"name\" : \"" << jsonEscaped(_outputNames[j]) << "\",\n";
        out << "            \"order\" : " << j << "\n";
        // A comma goes only between output entries, not after the last one.
        out << "        }" << (j + 1 < _outputNames.size() ? "," : "") << "\n";
    }
    out << "    ]\n";
    out << "}\n";
    out.close();
    // Checked after close, so a failed flush on close also returns false.
    return static_cast<bool>(out);
}

} // namespace QELM
