// Element-wise operations of two inputs.
#include <stdexcept>

#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "QelmAssert.h"

namespace QELM {

using namespace cgtranslate;

void NNGraphCgObject::addElemtWiseGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID id0 = appendInputDataNode(node);
    DataID id1 = appendSecondInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    // The record numbers the operations 0 "Add", 1 "Multiply", 2 "Maximum"
    // and 3 for any other name; the number goes to the backend unchanged.
    constexpr uint32_t kUnknownOperation = 3;
    NNGraphCgEltwiseParam param;
    param.setEltOp(static_cast<NPU::Op::Eltwise::EltwiseOperation_e>(kUnknownOperation));
    auto const record = attr.getEltwiseParam();
    QELM_ASSERT(record != nullptr);
    if (record->operation >= kUnknownOperation)
        throw std::runtime_error("addElemtWiseGraphNode: layer " + layerName(node) +
                                 " has an element-wise operation other than Add, Multiply or Maximum");
    param.setEltOp(static_cast<NPU::Op::Eltwise::EltwiseOperation_e>(record->operation));
    param.multipleInput = attr.multipleInputData();
    param.rescale = attr.eltwiseRescale();

    OpID id = opId(node);
    appendNewOp(id, param, id0, id1, outId, layerName(node));
    appendNewOutData(out, node);
}

} // namespace QELM
