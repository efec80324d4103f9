// On-device element-wise rescale: the inputs of a quantised Add (a residual
// sum, say) have their own scales and zero points, so each is lifted by 2^20
// and scaled to the common scale 2·max(s1, s2), the sum is scaled to the
// output and clamped to the fused activation's range.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "NNGraphQuantFiller.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"

namespace QELM {

namespace {

constexpr uint32_t kLeftShift = 20;

[[noreturn]] void refuse(std::string const& name, std::string const& problem)
{
    throw std::runtime_error("layer " + name + " (Eltwise): " + problem);
}

uint32_t zeroPoint(std::string const& name, char const* what, std::vector<unsigned int> const& zps)
{
    if (zps.empty())
        refuse(name, std::string(what) + " has no zero point");
    if (zps[0] > 255)
        refuse(name, std::string(what) + " zero point " + std::to_string(zps[0]) + " is outside 0..255");
    return zps[0];
}

float scale(std::string const& name, char const* what, std::vector<float> const& scales)
{
    if (scales.empty() || !(scales[0] > 0.f) || !std::isfinite(scales[0]))
        refuse(name, std::string(what) + " has no positive scale");
    return scales[0];
}

} // namespace

void NNGraphNodeEltwiseRescaleONFiller::run(NNGraphNode& node)
{
    if (node.attr().type() != LT_Eltwise)
        return;
    auto const elt = layerAttrOf<EltwiseAttr>(node);
    std::string const& name = node.attr().layer()->getName();
    if (elt->operation != "Add")
        refuse(name, "operation '" + elt->operation +
                         "' on the quantised path is not supported: only Add carries a rescale of its inputs");

    double const s1 = scale(name, "first input", elt->input.scales);
    double const s2 = scale(name, "second input", elt->input2.scales);
    double const so = scale(name, "output", elt->output.scales);
    double const twiceMax = 2.0 * std::max(s1, s2);

    auto r = std::make_shared<NPU::Op::Eltwise::Rescale>();
    r->leftShift = kLeftShift;
    r->inputZeroPoint[0] = zeroPoint(name, "first input", elt->input.zeroPoints);
    r->inputZeroPoint[1] = zeroPoint(name, "second input", elt->input2.zeroPoints);
    r->outputZeroPoint = zeroPoint(name, "output", elt->output.zeroPoints);
    Requantization const in1 = computeFineRequantization(name, "first input", s1 / twiceMax);
    Requantization const in2 = computeFineRequantization(name, "second input", s2 / twiceMax);
    Requantization const out =
        computeFineRequantization(name, "output", twiceMax / (double(uint32_t(1) << kLeftShift) * so));
    r->inputSlope[0] = in1.slope;
    r->inputSlopeShift[0] = in1.shift;
    r->inputSlope[1] = in2.slope;
    r->inputSlopeShift[1] = in2.shift;
    r->outputSlope = out.slope;
    r->outputSlopeShift = out.shift;

    // The fused activation as a range of output codes (codes as the model
    // file numbers them: 0 none, 1 ReLU, 3 ReLU6).
    int64_t const zp = r->outputZeroPoint;
    int64_t lo = 0, hi = 255;
    switch (elt->fusedActivation) {
    case 0:
        break;
    case 1:
        lo = std::max<int64_t>(zp, 0);
        break;
    case 3:
        lo = std::max<int64_t>(zp, 0);
        hi = std::min<int64_t>(zp + std::llround(6.0 / so), 255);
        break;
    default:
        refuse(name, "fused activation " + std::to_string(elt->fusedActivation) + " cannot be applied");
    }
    if (hi < lo)
        refuse(name, "fused activation leaves no output code");
    r->outputMin = static_cast<uint32_t>(lo);
    r->outputMax = static_cast<uint32_t>(hi);
    QELM_ONDEVICE_LOG("setEltwiseRescale", " slopes(%u, %u, %u) shifts(%u, %u, %u)\n", r->inputSlope[0],
                      r->inputSlope[1], r->outputSlope, r->inputSlopeShift[0], r->inputSlopeShift[1],
                      r->outputSlopeShift);
    node.attr().setEltwiseRescale(r);
}

} // namespace QELM
