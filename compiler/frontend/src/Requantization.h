// Requantisation multipliers as the NPU carries them (slope / 2^shift), shared
// by the quantisation fillers, the activation translation and the checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QELM {

// An output requantisation multiplier m ≈ slope / 2^shift.
struct Requantization {
    uint16_t slope = 0;
    uint8_t shift = 0;
};

// m = inputScale × weightScale / outputScale, normalised into [0.5, 1) with at
// most seven doublings and stored with an 8-bit-scaled mantissa. A multiplier
// that is not positive or whose slope exceeds 16 bits is an error of the model
// and raises std::runtime_error naming the layer and the three scales.
Requantization computeRequantization(std::string const& layerName, float inputScale, float weightScale,
                                     float outputScale);

// A multiplier m below 2^15 as slope / 2^shift with 15 significant bits
// (slope in [2^14, 2^15]) and shift at most 47. `what` names the multiplier in
// the refusal of one that is not positive and finite or too small to carry.
Requantization computeFineRequantization(std::string const& layerName, char const* what, double multiplier);

class ConvAttr;

// One output channel of a convolution whose weights carry a scale per output
// channel. A channel whose multiplier is too small even for the fine rule but
// whose weights all equal the weight zero point computes zp_out + bias·m
// alone: it is folded to slope 1, shift 0 and the bias `foldedBias`.
struct ChannelRequantization {
    Requantization r;
    bool folded = false;
    int64_t foldedBias = 0;
};

// The per-channel slopes of `conv` (fine rule, multiplier input scale ×
// weightScales[c] / output scale). Raises std::runtime_error naming the layer
// and the channel for a multiplier that cannot be carried and cannot be folded.
std::vector<ChannelRequantization> computeChannelRequantizations(std::string const& layerName, ConvAttr const& conv);

} // namespace QELM
