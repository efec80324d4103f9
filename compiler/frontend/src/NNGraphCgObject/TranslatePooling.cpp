// Pooling, and asymmetric padding layers, which the NPU runs as a pooling of
// its own type with a 1x1 window.
#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "QelmAssert.h"

namespace QELM {

using namespace cgtranslate;

namespace {
// A named padding amount of the layer; absent or negative reads 0.
uint32_t namedPad(NNGraphAttribute const& attr, std::string const& name)
{
    auto const param = attr.getPythonParamByName(name);
    if (!param || param->value < 0)
        return 0;
    return static_cast<uint32_t>(param->value);
}
} // namespace

void NNGraphCgObject::addPoolingGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    NNGraphCgPoolingParam param;
    param.paddingShape.setAll(0);
    param.kernelShape.height = 1;
    param.kernelShape.width = 1;
    param.verticalStride = 1;
    param.horizontalStride = 1;
    param.zeroPoint = zeroPointsApply() ? attr.inputZeroPoint() : 0;

    NodeLayerType const type = attr.type();
    if (type == LT_AsymmetricPad) {
        // A padding layer has no pooling record: a 1x1 window, stride 1, that
        // only pads.
        param.poolType = 4;
        param.paddingShape.setTop(namedPad(attr, "pad_top"));
        param.paddingShape.setBottom(namedPad(attr, "pad_bottom"));
        param.paddingShape.setRight(namedPad(attr, "pad_right"));
        param.paddingShape.setLeft(namedPad(attr, "pad_left"));
    } else if (type == LT_Pooling) {
        auto const record = attr.getPoolingParam();
        QELM_ASSERT(record != nullptr);
        param.kernelShape.height = static_cast<uint32_t>(record->kernelH);
        param.kernelShape.width = static_cast<uint32_t>(record->kernelW);

        // Methods 0..2 map to 1..3; unknown methods fall back by framework.
        uint32_t const m = record->method;
        if (m < 3)
            param.poolType = m + 1;
        else
            param.poolType = attr.framework() == "qcaffe" ? 1 : 0;

        param.paddingShape.setTop(static_cast<uint32_t>(entryAt(record->pads, 0)));
        param.paddingShape.setBottom(static_cast<uint32_t>(entryAt(record->pads, 1)));
        param.paddingShape.setLeft(static_cast<uint32_t>(entryAt(record->pads, 2)));
        param.paddingShape.setRight(static_cast<uint32_t>(entryAt(record->pads, 3)));
        param.verticalStride = static_cast<uint32_t>(entryAt(record->strides, 2));
        param.horizontalStride = static_cast<uint32_t>(entryAt(record->strides, 3));
    } else {
        QELM_ASSERT(false && "Unknown type of pooling");
    }

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

} // namespace QELM
