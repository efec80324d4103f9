// Layer kinds whose parameters the source framework does not describe. Each
// routine registers what it has before asking the attribute for the record;
// the request throws, which ends the compilation with the attribute's message.
#include <stdexcept>

#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "QelmAssert.h"

namespace QELM {

using namespace cgtranslate;

namespace {
// Should the attribute ever hand out such a record, stop rather than leave
// the layer silently without an operation.
[[noreturn]] void untranslatedRecord(char const* routine, NNGraphNode const* node)
{
    throw std::runtime_error(std::string(routine) + ": no translation for the parameters of layer " +
                             layerName(node));
}
} // namespace

void NNGraphCgObject::addCropGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    appendInputDataNode(node);
    appendSecondInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    (void)out;
    NNGraphCgCropParam param;
    param.axis = 2;
    param.offset.reset();
    auto const record = attr.getCropParam();
    (void)record;
    untranslatedRecord("addCropGraphNode", node);
}

void NNGraphCgObject::addFlattenGraphNode(NNGraphNode* node)
{
    appendInputDataNode(node);
    auto const record = node->attr().getFlattenParam();
    (void)record;
    untranslatedRecord("addFlattenGraphNode", node);
}

void NNGraphCgObject::addSliceGraphNode(NNGraphNode* node)
{
    appendInputDataNode(node);
    auto const record = node->attr().getSliceParam();
    (void)record;
    untranslatedRecord("addSliceGraphNode", node);
}

void NNGraphCgObject::addPermuteGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    auto in = attr.getFirstInDataNodes();
    appendNewData(in);
    DataID inId = in->id();
    NN::Feature::Shape const inShape = featureShape(*in);
    if (!inShape.layout) {
        DataID newId = registerLayoutCopy(getNewDataId(), inShape, "addPermuteGraphNode");
        NNGraphCgUnflattenParam unflatten;
        OpID id = opId(node);
        appendNewOp(id, unflatten, inId, newId, layerName(node));
    }
    auto out = attr.getFirstOutDataNodes();
    appendNewOutData(out, node);
    auto const record = attr.getPermuteParam();
    (void)record;
    untranslatedRecord("addPermuteGraphNode", node);
}

void NNGraphCgObject::addPriorBoxGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    appendInputDataNode(node);
    appendSecondInputDataNode(node);
    QELM_ASSERT(attr.getOutputShape(0).size() > 0);
    auto const record = attr.getPriorBoxParam();
    (void)record;
    untranslatedRecord("addPriorBoxGraphNode", node);
}

} // namespace QELM
