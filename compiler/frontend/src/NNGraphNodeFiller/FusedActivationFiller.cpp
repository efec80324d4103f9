// Fused-activation fillers: map the model's fused-activation code of a layer
// to the activation the NPU applies with it, on either path, or refuse it.
#include "NNGraphFixedPointFiller.h"
#include "NNGraphQuantFiller.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "CompileOptions.h"
#include "FixedPointFiles.h"
#include "NPUMemoryData.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {
enum FusedCode : unsigned int { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3, kTanh = 4, kSignBit = 5 };

char const* codeName(unsigned int code)
{
    static char const* const names[] = {"NONE", "RELU", "RELU_N1_TO_1", "RELU6", "TANH", "SIGN_BIT"};
    return code <= kSignBit ? names[code] : "unknown";
}

// The output's quantisation as the layer's parameter object states it.
struct OutputRange {
    float scale = 0;
    unsigned int zeroPoint = 0;
    bool known = false;
};

template <typename Attr>
OutputRange outputRangeOf(Attr const& attr)
{
    OutputRange r;
    if (!attr.outputScales.empty() && !attr.outputZeroPoints.empty())
        r = OutputRange{attr.outputScales[0], attr.outputZeroPoints[0], true};
    return r;
}

// The model clamps a fused RELU to codes [max(0, zp), 255] and a fused RELU6
// to [max(0, zp), min(255, zp + round(6 / scale))]. Where the operation has
// no clamp of its own, only the saturation to 0..255 is left, which is the
// same exactly when those ranges are the whole byte range.
bool clampIsWholeByteRange(unsigned int code, OutputRange const& r)
{
    if (!r.known || r.zeroPoint != 0)
        return false;
    if (code == kRelu)
        return true;
    return r.scale > 0 && std::lround(6.0f / r.scale) >= 255;
}

[[noreturn]] void refuse(NNGraphNode const& node, std::string const& what)
{
    auto const& layer = node.attr().layer();
    throw std::runtime_error("layer \"" + layer->getName() + "\" of type \"" + layer->getType() + "\": " + what);
}

// A fused activation compiles only where the NPU computes it exactly: a
// convolution applies a RELU at its output zero point on SOC1-3; every other
// clamp must be implied by the output range.
void checkFusedActivation(NNGraphNode const& node, unsigned int code, OutputRange const& range)
{
    if (code == kNone)
        return;
    if (code != kRelu && code != kRelu6)
        refuse(node, std::string("fused activation ") + codeName(code) + " (code " + std::to_string(code) +
                         ") is not supported by the NPU");
    bool const convolution = node.attr().type() == LT_Convolution;
    bool const reluOnDevice = convolution && code == kRelu && CompileOptions::GetInstance().socType != 0;  // SOC1-3
    if (reluOnDevice || clampIsWholeByteRange(code, range))
        return;
    refuse(node, std::string("fused ") + codeName(code) + " on an output of scale " +
                     (range.known ? std::to_string(range.scale) + " and zero point " + std::to_string(range.zeroPoint)
                                  : std::string("(unknown)")) +
                     " is not supported: the NPU cannot clamp this " +
                     (convolution ? "convolution" : "layer") +
                     " except by the output's 0..255 saturation, which is a different range here");
}

// The fused code a layer's parameter object carries, 0 when it has none.
int fusedCodeOf(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    if (!layer || !layer->getAttr())
        return 0;
    auto const& attr = layer->getAttr();
    if (auto const conv = std::dynamic_pointer_cast<ConvAttr>(attr))
        return conv->fusedActivation;
    if (auto const pool = std::dynamic_pointer_cast<PoolAttr>(attr))
        return pool->fusedActivation;
    if (auto const basic = std::dynamic_pointer_cast<BasicAttr>(attr))
        return basic->fusedActivation;
    return 0;
}

std::string describeCode(int code)
{
    return std::string(code >= 0 ? codeName(static_cast<unsigned int>(code)) : "unknown") + " (code " +
           std::to_string(code) + ")";
}

} // namespace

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
    OutputRange range;
    switch (node.attr().type()) {
    case LT_Convolution: {
        auto const attr = layerAttrOf<ConvAttr>(node);
        code = static_cast<unsigned int>(attr->fusedActivation);
        range = outputRangeOf(*attr);
        break;
    }
    case LT_Pooling: {
        auto const attr = layerAttrOf<PoolAttr>(node);
        code = static_cast<unsigned int>(attr->fusedActivation);
        range = outputRangeOf(*attr);
        break;
    }
    default: {
        // Adds and concatenations check their own code; no other layer applies one.
        NodeLayerType const type = node.attr().type();
        int const other = fusedCodeOf(node);
        if (other != kNone && type != LT_Eltwise && type != LT_Concat)
            refuse(node, "fused activation " + describeCode(other) + " is not applied by this layer");
        handled = false;
        break;
    }
    }

    if (handled)
        checkFusedActivation(node, code, range);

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
        default:
            // Refused above: every other code would be dropped.
            break;
        }
    }

    QELM_ONDEVICE_LOG(function, " NNGraphNodeFusedActivationFiller::%s (-).\n", function);
}

// Int8 codes saturate to -128..127, so no clamp is ever implied by the output
// range: a fused RELU must be applied by the operation itself, and nothing on
// this path applies a RELU6 or the other activations (they need a table).
void NNGraphNodeFixedPointFusedActivationFiller::run(NNGraphNode& node)
{
    int const code = fusedCodeOf(node);
    NodeLayerType const type = node.attr().type();
    // A concatenation's code is refused with the checks of its buffer.
    if (code == kNone || type == LT_Concat)
        return;
    if (code != kRelu)
        refuse(node, "fused activation " + describeCode(code) + " cannot run on the fixed-point path: only a RELU "
                     "fused into a convolution, deconvolution or fully connected layer is applied");
    if (type != LT_Convolution && type != LT_Deconvolution && type != LT_InnerProduct)
        refuse(node, "fused activation RELU (code 1) cannot run on the fixed-point path: this layer applies no "
                     "activation, and its int8 output range implies no clamp");
    // SOC0 gives a convolution only the look-up table, which carries no values here.
    if (type == LT_Convolution && CompileOptions::GetInstance().socType == 0)
        refuse(node, "fused activation RELU (code 1) cannot run on SOC0 on the fixed-point path: a convolution "
                     "there applies only a look-up table");
    NNGraphAttribute& attr = node.attr();
    if (attr.activationType() == LT_ReLU)
        return;  // a ReLU layer after it merged already: the same clamp
    if (attr.hasActivation())
        refuse(node, std::string("fused activation RELU (code 1) and the merged ") +
                         layerTypeName(attr.activationType()) + " after it cannot both be applied");
    // As a merged ReLU: one identity slope per output channel.
    std::size_t const channels = fixedpoint::outputChannels(node);
    attr.setActivationType(LT_ReLU);
    attr.setSlopeData(std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(channels, 1u)));
    auto shifts = std::make_shared<NPUShiftMemoryData>();
    for (std::size_t c = 0; c < channels; ++c)
        shifts->push_back(0);
    attr.setSlopeShiftData(shifts);
}

} // namespace QELM
