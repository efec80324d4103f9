// Reshapes carry their target extents; the layout flag stays clear.
#include <stdexcept>

#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "QelmAssert.h"

namespace QELM {

using namespace cgtranslate;

// Translates a reshape layer into one reshape operation from its first input buffer to its first
// output buffer, with the target extents taken from the layer's dims.
void NNGraphCgObject::addReshapeGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    NNGraphCgReshapeParam param;
    param.shape = NN::Feature::Shape(1, 0, 0, 0, false);
    param.axis = 0;
    param.numAxes = -1;

    auto const record = attr.getReshapeParam();
    QELM_ASSERT(record != nullptr);
    // Absent dims read as an empty list, which falls through to the throw below.
    std::vector<int> const dims = record->dims ? *record->dims : std::vector<int>();
    auto const at = [&dims](std::size_t i) { return static_cast<uint32_t>(dims[i]); };
    // Two dims are padded with trailing extents of 1, so {1, 256} becomes 1x256x1x1; any other
    // count, zero included, throws.
    if (dims.size() == 4)
        param.shape = NN::Feature::Shape(at(0), at(1), at(2), at(3), false);
    else if (dims.size() == 2)
        param.shape = NN::Feature::Shape(at(0), at(1), 1, 1, false);
    else
        throw std::runtime_error("ERROR: the number of shape dimension should be 2 or 4.");
    param.axis = record->axis;
    param.numAxes = record->numAxes;

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

} // namespace QELM
