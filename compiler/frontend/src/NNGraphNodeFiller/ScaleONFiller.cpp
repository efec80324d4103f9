// On-device scale filler: the output requantisation multiplier
// input scale × weight scale / output scale as a per-channel slope and slope
// shift, multiplier ≈ slope / 2^shift.
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "NNGraphQuantFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"

namespace QELM {

namespace {

[[noreturn]] void refuseMultiplier(std::string const& layerName, float inputScale, float weightScale,
                                   float outputScale, float multiplier, char const* reason)
{
    std::ostringstream os;
    os << "layer " << layerName << ": requantisation multiplier " << multiplier << " from input scale " << inputScale
       << ", weight scale " << weightScale << " and output scale " << outputScale << " " << reason;
    throw std::runtime_error(os.str());
}

} // namespace

Requantization computeRequantization(std::string const& layerName, float inputScale, float weightScale,
                                     float outputScale)
{
    float realMultiplier = inputScale * weightScale / outputScale;
    // Zero or non-finite scales come from the model file, so they are refused
    // as input errors rather than asserted.
    if (!(realMultiplier > 0.f) || !std::isfinite(realMultiplier))
        refuseMultiplier(layerName, inputScale, weightScale, outputScale, realMultiplier,
                         "must be a positive finite number");
    int shift = 0;
    while (realMultiplier < 0.5f && shift < 7) {
        realMultiplier *= 2.f;
        ++shift;
    }
    double const scaled = realMultiplier * 256.0;
    // llround(scaled) <= 65535 exactly when scaled < 65535.5.
    if (!(scaled < std::numeric_limits<std::uint16_t>::max() + 0.5))
        refuseMultiplier(layerName, inputScale, weightScale, outputScale, realMultiplier,
                         "needs a slope above 65535");
    Requantization r;
    r.slope = static_cast<uint16_t>(std::llround(scaled));
    r.shift = static_cast<uint8_t>(shift + 8);
    return r;
}

Requantization computeFineRequantization(std::string const& layerName, char const* what, double multiplier)
{
    auto refuse = [&](char const* reason) {
        std::ostringstream os;
        os << "layer " << layerName << ": " << what << " multiplier " << multiplier << " " << reason;
        throw std::runtime_error(os.str());
    };
    if (!(multiplier > 0.0) || !std::isfinite(multiplier))
        refuse("must be a positive finite number");
    if (!(multiplier < 32768.0))
        refuse("needs a slope above 65535");
    int shift = 0;
    double scaled = multiplier;
    while (scaled < 16384.0 && shift < 47) {
        scaled *= 2.0;
        ++shift;
    }
    if (scaled < 16384.0)
        refuse("is too small for a slope shift of at most 47");
    Requantization r;
    r.slope = static_cast<uint16_t>(std::llround(scaled));
    r.shift = static_cast<uint8_t>(shift);
    return r;
}

void NNGraphNodeScaleONFiller::run(NNGraphNode& node)
{
    if (needsScale(node))
        setScale(node);
}

bool NNGraphNodeScaleONFiller::needsScale(NNGraphNode const& node) const
{
    return layerTypeIs(node, "Convolution");
}

void NNGraphNodeScaleONFiller::setScale(NNGraphNode& node)
{
    auto const conv = layerAttrOf<ConvAttr>(node);
    std::string const& name = node.attr().layer()->getName();
    Requantization const r =
        computeRequantization(name, conv->inputScales.at(0), conv->weightScales.at(0), conv->outputScales.at(0));
    QELM_ONDEVICE_LOG("setScale", " slope_data(%d), slope_shift(%d)", static_cast<int>(r.slope),
                      static_cast<int>(r.shift));

    auto slope = std::make_shared<NPUSlopeMemoryData>();
    auto slopeShift = std::make_shared<NPUShiftMemoryData>();
    for (int c = 0; c < conv->outputChannels; ++c) {
        slope->push_back(r.slope);
        slopeShift->push_back(r.shift);
    }
    node.attr().setSlopeData(slope);
    node.attr().setSlopeShiftData(slopeShift);
}

} // namespace QELM
