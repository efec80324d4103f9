// Fused-activation filler: maps the model's fused-activation code of a
// convolution or pooling to the activation the NPU applies with it.
#include "NNGraphQuantFiller.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"

namespace QELM {

void NNGraphNodeFusedActivationFiller::run(NNGraphNode& node)
{
    setFusedActivation(node);
}

bool NNGraphNodeFusedActivationFiller::needsFusedActivation(NNGraphNode const&) const
{
    return true;
}

void NNGraphNodeFusedActivationFiller::setFusedActivation(NNGraphNode& node)
{
    char const* const function = "setFusedActivation";
    QELM_ONDEVICE_LOG(function, " NNGraphNodeFusedActivationFiller::%s (+).\n", function);

    bool handled = true;
    unsigned int code = 0;
    switch (node.attr().type()) {
    case LT_Convolution:
        code = static_cast<unsigned int>(layerAttrOf<ConvAttr>(node)->fusedActivation);
        break;
    case LT_Pooling:
        code = static_cast<unsigned int>(layerAttrOf<PoolAttr>(node)->fusedActivation);
        break;
    default:
        handled = false;
        break;
    }

    if (handled) {
        QELM_ONDEVICE_LOG(function, " FusedActivation::%d.\n", static_cast<int>(code));
        switch (code) {
        case 0:
            node.attr().setActivationType(LT_NoActivation);
            break;
        case 1:
            node.attr().setActivationType(LT_ReLU);
            QELM_ONDEVICE_LOG(function, " FusedActivation type: LT_ReLU.\n");
            break;
        case 3:
            node.attr().setActivationType(LT_ReLU6);
            QELM_ONDEVICE_LOG(function, " FusedActivation type: LT_ReLU6.\n");
            break;
        case 2:
        case 4:
        case 5:
            node.attr().setActivationType(LT_Unknown);
            QELM_ONDEVICE_LOG(function, " Unsupported FusedActivation type: %d.\n", static_cast<int>(code));
            break;
        default:
            // Codes the model format may add later leave the node as it is.
            break;
        }
    }

    QELM_ONDEVICE_LOG(function, " NNGraphNodeFusedActivationFiller::%s (-).\n", function);
}

} // namespace QELM
