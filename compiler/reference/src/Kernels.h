// The executor's inner loops: 16-bit codes times 8- or 16-bit weights summed
// in 32 bits. Callers check per output channel that Σ|w| × max|x| plus the rest
// stays inside int32, so no sum can wrap and the result equals the 64-bit one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QELM {
namespace Reference {
namespace detail {

// sums[o * stride + t] = Σ_k x[t * depth + k] × w[o * depth + k] for
// `pixels` rows of x and `outputs` rows of w.
void dotTile(int16_t const* x, std::size_t pixels, int8_t const* w, std::size_t outputs, std::size_t depth,
             int32_t* sums, std::size_t stride);

// sums[t] = Σ_k x[t * depth + k].
void rowSums(int16_t const* x, std::size_t rows, std::size_t depth, int32_t* sums);

// One output channel's requantisation (Steps.h, requantise) of `count`
// accumulators base + sums[t] (+ offset × windowSums[t] when windowSums is
// given).
struct Requantisation {
    int64_t base, slope;
    unsigned int shift;
    int64_t zero, low, high;
};
void requantiseRow(Requantisation const& r, int32_t const* sums, int64_t offset, int32_t const* windowSums,
                   std::size_t count, uint8_t* out);

// One channel of a depthwise convolution over a padded plane of `rowLength`
// values per row: sums[oy * outW + ox] = Σ_ky,kx w[ky * kw + kx] ×
// plane[(oy·sh + ky·dh) × rowLength + ox·sw + kx·dw].
struct PlaneWindow {
    std::size_t outH, outW, rowLength;
    uint32_t kh, kw, sh, sw, dh, dw;
};
void depthwisePlane(int16_t const* plane, PlaneWindow const& g, int16_t const* w, int32_t* sums);

} // namespace detail
} // namespace Reference
} // namespace QELM
