// Fully connected layers. On the on-device path the FC reads a copy of its
// input in the other layout, made by an Unflatten operation beside it.
#include <stdexcept>

#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"

namespace QELM {

using namespace cgtranslate;

void NNGraphCgObject::addInnerProductGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    checkFixedPointActivation(node, false);
    auto in = attr.getFirstInDataNodes();
    appendNewData(in);
    DataID inId = in->id();
    // Drawn on every path, so data numbering does not depend on the target.
    DataID newId = getNewDataId();
    std::string const name = layerName(node);
    OpID id = opId(node);
    uint32_t const soc = socType();
    if (soc > 3)
        throw std::runtime_error("addInnerProductGraphNode: Unsupported SOC type! (" + std::to_string(soc) +
                                 ") for layer " + name);

    bool const onDevice = soc != 0;
    if (onDevice) {
        registerLayoutCopy(newId, featureShape(*in), "addInnerProductGraphNode");
        NNGraphCgUnflattenParam unflatten;
        appendNewOp(id, unflatten, inId, newId, name + "_unflatten");
    }

    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();
    NNGraphCgFCParam param;
    NodeLayerType const t = attr.activationType();
    param.activationType = t == LT_Unknown ? 0 : fusedActivationNumber(t);
    param.kernel = attr.kernelData();
    param.bias = attr.biasData();
    param.shift = attr.shiftData();

    DataID fcInput = onDevice ? newId : inId;
    appendNewOp(id, param, fcInput, outId, name);
    appendNewOutData(out, node);
}

} // namespace QELM
