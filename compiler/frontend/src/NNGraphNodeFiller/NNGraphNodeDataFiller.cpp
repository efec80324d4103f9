// Attaches the feature-map data nodes: a buffer of its own for a plain
// operation, a channel slice of the concatenation's buffer for an operation
// that feeds a concatenation (the NPU then needs no copy for the
// concatenation), and element slices of a vector buffer for PriorBox/Permute.
#include "NNGraphNodeDataFiller.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "LayerKindTraits.h"
#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphCgObject.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

// Same report as QELM_ASSERT, for checks whose text names the expression the
// way the reader knows it rather than the local variable that holds it.
#define QELM_CHECK(cond, text) \
    ((cond) ? static_cast<void>(0) : ::QELM::assertFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__))

namespace QELM {

namespace {
constexpr char const* kPoint = "NNGraphNodeDataFiller";
// sliceOffsetFor strips this prefix to find the concatenation slot of the layer the inserted node
// stands in front of.
constexpr char const* kDummyConvPrefix = "dummyConv_";

using DataNodes = std::vector<std::shared_ptr<NNGraphDataNode>>;

// Every feature node takes its id from NNGraphCgObject::getNewDataId.
std::shared_ptr<NNGraphFeatureNode> newFeature(NN::Feature::Shape const& shape)
{
    return std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), shape);
}

std::shared_ptr<NNGraphFeatureNode> newFeature(std::vector<int> const& shape)
{
    return newFeature(NNGraphCgObject::getShape(shape));
}

// `layout` true marks a vector buffer; the Vector kinds and PriorBox/Permute bases pass it.
std::shared_ptr<NNGraphFeatureNode> newFeature(std::vector<int> const& shape, bool layout)
{
    NN::Feature::Shape s = NNGraphCgObject::getShape(shape);
    s.layout = layout;
    return newFeature(s);
}

// A view into `base` that starts at `offset` and spans `length` entries. Concatenation slots pass
// channel counts; PriorBox/Permute slots pass element counts.
std::shared_ptr<NNGraphChannelSlicedFeatureNode> newSlice(std::shared_ptr<NNGraphFeatureNode> const& base,
                                                          uint32_t offset, uint32_t length)
{
    return std::make_shared<NNGraphChannelSlicedFeatureNode>(NNGraphCgObject::getNewDataId(), base, offset,
                                                             length);
}

std::vector<int> outShape0(NNGraphNode const& node)
{
    std::vector<int> shape = node.attr().getOutputShape(0);
    QELM_CHECK(shape.size() > 0, "node.attr().getOutputShape(0).size() > 0");
    return shape;
}

std::vector<int> inShape0(NNGraphNode const& node)
{
    std::vector<int> shape = node.attr().getInputShape(0);
    QELM_CHECK(shape.size() > 0, "node.attr().getInputShape(0).size() > 0");
    return shape;
}

// A node without a model layer is named by its kind, so error messages always have a type to show.
std::string typeName(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return layer ? layer->getType() : std::string(layerTypeName(node.attr().type()));
}

// The layer the chain is filling is named in front of this by the chain.
[[noreturn]] void unsupportedOfm(NNGraphNode const& node)
{
    throw std::runtime_error("[OFM] " + typeName(node) + " is not supported yet");
}

// The text is built only when the level is shown; most lines are per node.
template <typename BuildText>
void logLine(Logging::Level level, BuildText const& build)
{
    // Returning here skips the call to `build`, so a disabled level costs no string building.
    if (!Logging::enabled(level))
        return;
    Logging::NamedPoint np(kPoint);
    np.stream(level) << build() << std::endl;
}

std::string shapeText(std::vector<int> const& shape)
{
    std::ostringstream os;
    for (std::size_t i = 0; i < shape.size(); ++i)
        os << (i ? " " : "") << shape[i];
    return os.str();
}

bool isConcat(NNGraphNode const* node) { return node->attr().type() == LT_Concat; }

// Producers write channel slices of one base buffer and nothing requantises
// or activates on the way, so anything else is refused here.
void checkChannelConcat(NNGraphNode const& concat)
{
    // A concatenation without ConcatAttr is not checked here.
    auto const& layer = concat.attr().layer();
    auto const* attr = layer ? dynamic_cast<ConcatAttr const*>(layer->getAttr().get()) : nullptr;
    if (attr == nullptr)
        return;
    // Sorting a copy puts repeated names next to each other. Example: inputs {a, b, a} sort to {a,
    // a, b}, and adjacent_find points at the first a.
    std::vector<std::string> inputs = layer->getInputs();
    std::sort(inputs.begin(), inputs.end());
    auto const twice = std::adjacent_find(inputs.begin(), inputs.end());
    if (twice != inputs.end())
        throw std::runtime_error("concatenation '" + concat.graphName() + "' reads blob '" + *twice +
                                 "' more than once; each input must be a blob of its own");
    if (attr->axis != 1)
        throw std::runtime_error("concatenation '" + concat.graphName() + "' along axis " +
                                 std::to_string(attr->axis) + ": only the channel axis (1) is supported");
    if (attr->fusedActivation != 0)
        throw std::runtime_error("concatenation '" + concat.graphName() + "' has fused activation " +
                                 std::to_string(attr->fusedActivation) + ", which nothing applies");
}

// A concatenation whose consumers are all concatenations gets no buffer of its
// own: its producers write straight into the outer buffer. Whoever reads it
// reads those producers' slices instead, in its input order.
void appendProducerOutputs(NNGraphNode const& producer, DataNodes& inputs)
{
    // A concatenation with no output buffer is expanded into its producers, in order and
    // recursively. Example: an outer read of inner(A, B) yields A's and B's buffers.
    if (isConcat(&producer) && producer.attr().outDataNodes().empty()) {
        for (NNGraphNode const* inner : producer.prev())
            appendProducerOutputs(*inner, inputs);
        return;
    }
    // A layer this path gives no buffer (a Split left in the graph) has
    // nothing for its consumers to read.
    if (producer.attr().outDataNodes().empty() || !producer.attr().outDataNodes()[0])
        throw std::runtime_error("layer '" + producer.graphName() + "' (" + typeName(producer) +
                                 ") produces no buffer for its consumers on this path");
    // Only the producer's first output is read.
    inputs.push_back(producer.attr().getFirstOutDataNodes());
}

} // namespace

void NNGraphNodeDataFiller::run(NNGraphNode& node)
{
    // Input layers take the input path. Kinds whose translation is None get no data nodes at all.
    kind::Translation const translation = kindTraits(node.attr().type()).translation;
    if (translation == kind::Translation::Input)
        setInputDataNode(node);
    else if (translation != kind::Translation::None)
        setOpDataNode(node);
}

void NNGraphNodeDataFiller::setInputDataNode(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    // An input that feeds a concatenation gets two nodes: its own buffer as input and its slot in
    // the concatenation's base as output. getBaseDataNode has already set the slot offset.
    if (node.isImmPredecessorOfConcatNode()) {
        // The network's input arrives in a buffer of its own and is written
        // into its slot of the concatenation.
        std::vector<int> const out0 = outShape0(node);
        attr.inDataNodes().push_back(newFeature(out0));
        std::shared_ptr<NNGraphFeatureNode> base = getBaseDataNode(node);
        uint32_t const offset = base->getSliceOffset(node.graphName());
        attr.outDataNodes().push_back(newSlice(base, offset, static_cast<uint32_t>(out0[1])));
        return;
    }
    attr.outDataNodes().push_back(newFeature(outShape0(node)));
}

void NNGraphNodeDataFiller::setOpDataNode(NNGraphNode& node)
{
    logLine(1, [&] { return std::string("setOpDataNode") + " Node Name: " + node.graphName(); });
    // Input side first: the AliasOrFeature output reuses the input node set here.
    setInputSide(node);
    setOutputSide(node);
}

void NNGraphNodeDataFiller::setInputSide(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    DataNodes& inputs = attr.inDataNodes();
    NodeLayerType const lt = attr.type();

    // A Split consumer reads through appendProducerOutputs, so a buffer-less concatenation in
    // front of it is also expanded.
    if (node.isImmSuccessorOfSplitNode()) {
        appendProducerOutputs(*node.firstPrev(), inputs);
        return;
    }
    // A merge reads every producer in graph order, with buffer-less concatenations expanded into
    // their inputs.
    if (node.isMergeNode()) {
        QELM_ASSERT(kindTraits(lt).merge != kind::Merge::None);
        for (NNGraphNode const* producer : node.prev()) {
            if (isConcat(producer))
                logLine(0, [&] { return "Consecutive Concats Node Name: " + producer->graphName(); });
            else
                logLine(0, [&] { return "One Concat Node Name " + producer->graphName(); });
            appendProducerOutputs(*producer, inputs);
        }
        return;
    }
    NNGraphNode const* producer = node.firstPrev();
    // Otherwise only the first producer's first output is read.
    if (producer != nullptr && !producer->attr().outDataNodes().empty()) {
        inputs.push_back(producer->attr().getFirstOutDataNodes());
        return;
    }

    // No producer with a buffer (the root, or a layer that has none): the
    // node reads a buffer of its own.
    switch (kindTraits(lt).ownInput) {
    case kind::OwnInput::Feature:
        inputs.push_back(newFeature(inShape0(node)));
        return;
    case kind::OwnInput::Vector:
        inputs.push_back(newFeature(inShape0(node), true));
        return;
    case kind::OwnInput::Refused:
        break;
    }
    // Reached only for the Refused kind.
    throw std::runtime_error("[IFM] " + typeName(node) + " is not supported yet");
}

void NNGraphNodeDataFiller::setOutputSide(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    DataNodes& outputs = attr.outDataNodes();
    NodeLayerType const lt = attr.type();

    // A producer of a concatenation writes into its slot; its kind chooses a channel slice, a
    // nested concatenation, the whole vector, or an element slice.
    if (node.isImmPredecessorOfConcatNode()) {
        switch (kindTraits(lt).concatSlot) {
        case kind::ConcatSlot::ChannelSlice: {
            std::vector<int> const out0 = outShape0(node);
            std::shared_ptr<NNGraphFeatureNode> base = getBaseDataNode(node);
            // sliceOffsetFor lets an inserted "dummyConv_" node take its target's slot.
            uint32_t const offset = sliceOffsetFor(*base, node);
            outputs.push_back(newSlice(base, offset, static_cast<uint32_t>(out0[1])));
            return;
        }
        case kind::ConcatSlot::Nested:
            setConsecutiveConcatOutput(node);
            return;
        case kind::ConcatSlot::WholeVector:
            // The PriorBox writes the whole vector buffer.
            outputs.push_back(getVectorBaseDataNode(node));
            return;
        case kind::ConcatSlot::VectorSlice: {
            std::vector<int> const out0 = outShape0(node);
            std::shared_ptr<NNGraphFeatureNode> vbase = getVectorBaseDataNode(node);
            uint32_t const offset = vbase->getSliceOffset(node.graphName());
            // Vector slots are counted in elements. Example: output [1, 4, 3, 3] takes 4 × 3 × 3 =
            // 36 entries.
            uint32_t const length = static_cast<uint32_t>(out0.at(1) * out0.at(2) * out0.at(3));
            auto slice = newSlice(vbase, offset, length);
            // The message is built with a stream, so the level is checked before any formatting.
            if (Logging::enabled(1)) {
                std::ostringstream os;
                os << " Permute located before concat has a ofm shape:" << shapeText(out0) << " data id:"
                   << slice->id() << " base id:" << vbase->id() << " sliced offset:" << offset
                   << " length:" << length;
                logLine(1, [&] { return os.str(); });
            }
            outputs.push_back(slice);
            return;
        }
        case kind::ConcatSlot::Refused:
            // unsupportedOfm never returns, so there is no fall-through into the merge checks
            // below.
            unsupportedOfm(node);
        }
    }

    // Only the first merge successor is checked. It must be a kind whose producers keep buffers of
    // their own, and then this node gets one.
    if (node.isImmPredecessorOfMergeNode()) {
        auto const& next = node.next();
        auto const merge =
            std::find_if(next.begin(), next.end(), [](NNGraphNode const* n) { return n->isMergeNode(); });
        if (merge == next.end())
            throw std::runtime_error(std::string("getNextMergeNode") + ": there is no merge node");
        NodeLayerType const mt = (*merge)->attr().type();
        if (kindTraits(mt).merge != kind::Merge::OwnBuffers)
            unsupportedOfm(**merge);
        outputs.push_back(newFeature(outShape0(node)));
        return;
    }

    NNGraphNode* first = node.firstNext();
    if (first != nullptr && first->attr().type() == LT_Reshape) {
        std::vector<int> const out0 = outShape0(node);
        NNGraphNode const* afterReshape = first->firstNext();
        // A spatially preserving Reshape into a concatenation will alias this buffer, so the node
        // writes directly into the slot recorded under the Reshape's name.
        if (isSpatialPreservingReshape(*first) && afterReshape != nullptr && isConcat(afterReshape)) {
            // The Reshape will alias this buffer, so it is already its slot
            // in the concatenation.
            std::shared_ptr<NNGraphFeatureNode> base = getBaseDataNode(*first);
            uint32_t const offset = base->getSliceOffset(first->graphName());
            outputs.push_back(newSlice(base, offset, static_cast<uint32_t>(out0[1])));
        } else {
            outputs.push_back(newFeature(out0));
        }
        return;
    }

    switch (kindTraits(lt).output) {
    case kind::Output::Feature:
        outputs.push_back(newFeature(outShape0(node)));
        return;
    // Channel vector: [N, C] becomes an N × C × 1 × 1 vector buffer.
    case kind::Output::ChannelVector: {
        std::vector<int> const out0 = outShape0(node);
        outputs.push_back(newFeature(NN::Feature::Shape(static_cast<uint32_t>(out0[0]),
                                                        static_cast<uint32_t>(out0.at(1)), 1, 1, true)));
        return;
    }
    // Rank 4 or more becomes a feature map; rank 2 becomes an N × C × 1 × 1 vector. Any other rank
    // (1 or 3) becomes N × 0 × 0 × 0 with layout false.
    case kind::Output::ByRank: {
        std::vector<int> const out0 = outShape0(node);
        if (out0.size() >= 4)
            outputs.push_back(newFeature(out0));
        else if (out0.size() == 2)
            outputs.push_back(newFeature(NN::Feature::Shape(static_cast<uint32_t>(out0[0]),
                                                            static_cast<uint32_t>(out0[1]), 1, 1, true)));
        else
            outputs.push_back(newFeature(NN::Feature::Shape(static_cast<uint32_t>(out0[0]), 0, 0, 0, false)));
        return;
    }
    case kind::Output::AliasOrFeature:
        // A Reshape that keeps the two spatial extents aliases its input buffer, which
        // setInputSide set earlier.
        if (isSpatialPreservingReshape(node))
            outputs.push_back(attr.getFirstInDataNodes());
        else
            outputs.push_back(newFeature(outShape0(node)));
        return;
    case kind::Output::ConcatBase:
        // Its base was created on behalf of its first input.
        QELM_ASSERT(node.attr().outDataNodes().size() == 1);
        return;
    case kind::Output::SliceRemainder: {
        std::shared_ptr<NNGraphSliceParam> params = attr.getSliceParam();
        QELM_ASSERT(params);
        std::vector<int> const shapeIn = attr.getInputShape(0);
        QELM_ASSERT(shapeIn.size() > 0);
        std::vector<int> const shapeSec = attr.getOutputShape(1);
        QELM_ASSERT(shapeSec.size() > 0);
        QELM_ASSERT(params->points != nullptr);
        std::size_t const axis = static_cast<std::size_t>(params->axis);
        int const p0 = params->points->at(0);
        // The second output must be the rest of the input along the axis after the first split
        // point. Example: extent 10 and point 4 require a second output of extent 6.
        if (shapeIn.at(axis) - p0 == shapeSec.at(axis))
            outputs.push_back(newFeature(shapeSec));
        else
            QELM_ASSERT(false && "Slice bad output shape");
        return;
    }
    case kind::Output::PriorBoxes: {
        std::vector<int> const out0 = outShape0(node);
        // Layer shapes read back with four entries; a prior-box output
        // [N, 2, L] arrives as [N, 2, L, 1].
        bool const threeEntries = out0.size() == 3 || (out0.size() == 4 && out0[3] == 1);
        QELM_CHECK(threeEntries, "node.attr().getOutputShape(0).size() == 3");
        outputs.push_back(newFeature(NN::Feature::Shape(static_cast<uint32_t>(out0[0]),
                                                        static_cast<uint32_t>(4 * out0[1]),
                                                        static_cast<uint32_t>(out0[2]), 1, true)));
        return;
    }
    case kind::Output::Vector:
        outputs.push_back(newFeature(outShape0(node), true));
        return;
    case kind::Output::Refused:
        break;
    }
    unsupportedOfm(node);
}

// Offset of the node's slot, letting a "dummyConv_" node inserted in front
// of a concatenation input take over the slot of the layer it was made for.
uint32_t NNGraphNodeDataFiller::sliceOffsetFor(NNGraphFeatureNode& base, NNGraphNode const& node)
{
    std::string const name = node.graphName();
    std::string const prefix = kDummyConvPrefix;
    // Only a name with no slot of its own that carries the prefix is redirected. Example:
    // "dummyConv_conv3" takes conv3's offset, which is then recorded under its own name.
    if (!hasSliceOffset(base, name) && name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        std::string const original = name.substr(prefix.size());
        if (hasSliceOffset(base, original))
            setSliceOffset(base, name, base.getSliceOffset(original));
    }
    return base.getSliceOffset(name);
}

void NNGraphNodeDataFiller::setSliceOffset(NNGraphFeatureNode& base, std::string const& name, uint32_t offset)
{
    // The base's offsets are mirrored into _offsetNames, keyed by the base's address, because
    // hasSliceOffset answers from that set.
    base.setSliceOffset(name, offset);
    _offsetNames[&base].insert(name);
}

bool NNGraphNodeDataFiller::hasSliceOffset(NNGraphFeatureNode const& base, std::string const& name) const
{
    auto const it = _offsetNames.find(&base);
    return it != _offsetNames.end() && it->second.count(name) != 0;
}

// The smallest slot start among a concatenation's inputs; an inner
// concatenation without a buffer stands for its own inputs.
static uint32_t smallestInputOffset(NNGraphFeatureNode& base, NNGraphNode const& concat, uint32_t bound)
{
    // `bound` is the base's full channel count, so the result never exceeds it.
    uint32_t offset = bound;
    for (NNGraphNode const* producer : concat.prev()) {
        // A buffer-less nested concatenation contributes the smallest slot among its own inputs,
        // searched recursively.
        if (isConcat(producer) && producer->attr().outDataNodes().empty())
            offset = std::min(offset, smallestInputOffset(base, *producer, bound));
        else
            offset = std::min(offset, base.getSliceOffset(producer->graphName()));
    }
    return offset;
}

void NNGraphNodeDataFiller::setConsecutiveConcatOutput(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    logLine(0, [&] {
        return "Consecutive Concat Node outDataNodes().size(): " + std::to_string(attr.outDataNodes().size());
    });
    QELM_ASSERT(node.attr().outDataNodes().size() == 0);

    auto const& next = node.next();
    bool const allConcat = std::all_of(next.begin(), next.end(), [](NNGraphNode const* n) { return isConcat(n); });
    // Only a nested concatenation that also feeds a non-concatenation consumer gets a slice.
    // Otherwise its readers are led to its producers' slots.
    if (next.size() < 2 || allConcat)
        return;

    logLine(0, [&] {
        return std::string("setOpDataNode") + "(" + std::to_string(__LINE__) + "):" + "node: " + node.graphName() +
               " needs a partial output data node.";
    });
    std::vector<int> const out0 = outShape0(node);
    std::shared_ptr<NNGraphFeatureNode> base = getBaseDataNode(node);
    // getBaseDataNode lays a nested concatenation's inputs out contiguously from its start, so the
    // smallest input slot is where this node's span begins.
    uint32_t const offset = smallestInputOffset(*base, node, base->shape().s1);
    // Recorded so that readers and later lookups find this node's slot by name.
    setSliceOffset(*base, node.graphName(), offset);
    // The span is this node's own channel count.
    uint32_t const length = static_cast<uint32_t>(out0[1]);
    attr.outDataNodes().push_back(newSlice(base, offset, length));
    logLine(0, [&] {
        return std::string("setOpDataNode") + "(" + std::to_string(__LINE__) + "):" + "partial output for \"" +
               node.graphName() + "\" is created" + " offset:" + std::to_string(offset) +
               " length:" + std::to_string(length);
    });
}

bool NNGraphNodeDataFiller::isSpatialPreservingReshape(NNGraphNode const& node)
{
    if (node.attr().type() != LT_Reshape)
        return false;
    NN::Feature::Shape const in = NNGraphCgObject::getShape(node.attr().getInputShape(0));
    NN::Feature::Shape const out = NNGraphCgObject::getShape(node.attr().getOutputShape(0));
    // Only the last two extents are compared; the channel count may change.
    return in.s2 == out.s2 && in.s3 == out.s3;
}

std::shared_ptr<NNGraphFeatureNode> NNGraphNodeDataFiller::getBaseDataNode(NNGraphNode& node)
{
    char const* const where = "getBaseDataNode(";
    logLine(0, [&] { return where + std::to_string(__LINE__) + "):" + node.graphName(); });

    NNGraphNode* final_concat = nullptr;
    // Each time a concatenation appears among the current successors, the walk jumps to that
    // concatenation's successors and rescans from their start. It ends at the outermost
    // concatenation of the chain. Example: A → concat1 → concat2 → conv yields concat2.
    VectorNodes_t const* next_vec = &node.next();
    auto iter = next_vec->begin();
    while (iter != next_vec->end()) {
        NNGraphNode* next_node = *iter;
        logLine(0, [&] { return where + std::to_string(__LINE__) + "): next_node:" + next_node->graphName(); });
        if (isConcat(next_node)) {
            final_concat = next_node;
            next_vec = &final_concat->next();
            iter = next_vec->begin();
            continue;
        }
        ++iter;
    }
    // After the loop `iter` is always at the end, so this requires that a concatenation was found.
    QELM_ASSERT(!((nullptr == final_concat) && (iter == next_vec->end())));

    logLine(0, [&] {
        return where + std::to_string(__LINE__) + "): final_concat:" + final_concat->graphName() +
               " output shape:" + shapeText(final_concat->attr().getOutputShape(0));
    });

    DataNodes& outDataNodes = final_concat->attr().outDataNodes();
    // One base per outermost concatenation: later producers reuse the base created by the first.
    if (!outDataNodes.empty()) {
        QELM_ASSERT(1 == outDataNodes.size());
        auto data = std::dynamic_pointer_cast<NNGraphFeatureNode>(outDataNodes[0]);
        QELM_ASSERT(nullptr != data);
        return data;
    }

    std::vector<int> const finalShape = final_concat->attr().getOutputShape(0);
    QELM_CHECK(finalShape.size() > 0, "final_concat->attr().getOutputShape(0).size() > 0");
    // The concatenation is validated before any buffer or offset is created.
    checkChannelConcat(*final_concat);
    std::shared_ptr<NNGraphFeatureNode> base = newFeature(finalShape);
    logLine(0, [&] { return "next_node's shape: " + shapeText(finalShape); });
    outDataNodes.push_back(base);

    // Slots in input order; a nested concatenation's inputs fill its span of
    // the outer buffer, spans taken in increasing order of their start.
    std::map<uint32_t, NNGraphNode*> pending;
    // Outer inputs are laid out first. Each nested concatenation is deferred under its start, then
    // its inputs are laid out from there, the smallest start first. Example: outer (A:16,
    // inner(B:8, C:8), D:32) gives A 0, D 40, then B 16 and C 24.
    VectorNodes_t const* list = &final_concat->prev();
    uint32_t offset = 0;
    for (;;) {
        for (NNGraphNode* p : *list) {
            std::vector<int> const pShape = p->attr().getOutputShape(0);
            logLine(0, [&] {
                return where + std::to_string(__LINE__) + "): prev_node:" + p->graphName() +
                       " output shape:" + shapeText(pShape);
            });
            if (isConcat(p)) {
                checkChannelConcat(*p);
                pending.emplace(offset, p);
            } else {
                // Slots are keyed by name: a second producer of that name, or
                // one producer read twice, would write one slot and leave
                // the other unwritten.
                if (hasSliceOffset(*base, p->graphName()))
                    throw std::runtime_error("concatenation '" + final_concat->graphName() + "': input '" +
                                             p->graphName() +
                                             "' appears twice; two producers of one name, or one blob read twice, "
                                             "would leave a slot unwritten");
                setSliceOffset(*base, p->graphName(), offset);
                logLine(0, [&] {
                    return where + std::to_string(__LINE__) + "): node:" + p->graphName() +
                           " setSliceOffset:" + std::to_string(offset);
                });
            }
            // Every input advances the offset by its channel count, including nested
            // concatenations whose span is filled later.
            offset += static_cast<uint32_t>(pShape.at(1));
        }
        if (pending.empty())
            break;
        auto const first = pending.begin();
        offset = first->first;
        list = &first->second->prev();
        pending.erase(first);
    }
    return base;
}

std::shared_ptr<NNGraphFeatureNode> NNGraphNodeDataFiller::getVectorBaseDataNode(NNGraphNode& node)
{
    NodeLayerType const node_type = node.attr().type();
    // Only PriorBox and Permute use element slots of a vector buffer.
    QELM_ASSERT((LT_PriorBox == node_type) || (LT_Permute == node_type));

    auto const& successors = node.next();
    // The base belongs to the first concatenation among the node's successors.
    auto const found = std::find_if(successors.begin(), successors.end(), isConcat);
    NNGraphNode* next = found == successors.end() ? nullptr : *found;
    QELM_ASSERT(next && (next->attr().type() == LT_Concat));

    DataNodes& outDataNodes = next->attr().outDataNodes();
    if (!outDataNodes.empty()) {
        QELM_ASSERT(outDataNodes.size() == 1);
        auto data = std::dynamic_pointer_cast<NNGraphFeatureNode>(outDataNodes[0]);
        QELM_ASSERT(data != nullptr);
        return data;
    }

    QELM_ASSERT(next->attr().getOutputShape(0).size() > 0);
    NN::Feature::Shape shape = NNGraphCgObject::getShape(next->attr().getOutputShape(0));
    shape.layout = true;
    // A PriorBox's channels are four times wider, matching the PriorBoxes output's 4 × C.
    if (node_type == LT_PriorBox)
        shape.s1 *= 4;
    std::shared_ptr<NNGraphFeatureNode> vbase = newFeature(shape);
    outDataNodes.push_back(vbase);

    char const* const function = __PRETTY_FUNCTION__;
    uint32_t offset = 0;
    // Offsets follow the concatenation's input order, with no check for repeated names.
    for (NNGraphNode* p : next->prev()) {
        setSliceOffset(*vbase, p->graphName(), offset);
        logLine(0, [&] {
            return function + ("(" + std::to_string(__LINE__) + "): node:") + p->graphName() +
                   " setSliceOffset:" + std::to_string(offset);
        });
        std::vector<int> const out0 = p->attr().getOutputShape(0);
        // Each producer advances the offset by C × H × W elements. Example: [1, 2, 4, 4] advances
        // it by 32.
        offset += static_cast<uint32_t>(out0.at(1) * out0.at(2) * out0.at(3));
    }
    return vbase;
}

} // namespace QELM
