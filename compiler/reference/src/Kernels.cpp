// Written for the vectoriser (built at -O3): the dot products become
// multiply-add pairs of 16-bit values at the baseline and on AVX2, chosen at
// load time.
#include "Kernels.h"

#include <algorithm>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC on x86-64 builds each marked function twice, for AVX2 and for the baseline. Elsewhere the
// macro is empty and each function has a single build.
#define QELM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QELM_CLONES
#endif

// Each sum is assigned, not added, so sums needs no clearing. Output o of pixel t lands at sums[o
// * stride + t], so a stride below `pixels` would let one output's sums overwrite the next.
QELM_CLONES
void dotTile(int16_t const* x, std::size_t pixels, int8_t const* w, std::size_t outputs, std::size_t depth,
             int32_t* sums, std::size_t stride)
{
    // t carries on from the paired loop into the tail. With pixels = 5, the pairs (0,1) and (2,3)
    // are done first and pixel 4 is done alone.
    std::size_t t = 0;
    // Two pixels by four outputs share their loads.
    for (; t + 2 <= pixels; t += 2) {
        int16_t const* x0 = x + t * depth;
        int16_t const* x1 = x0 + depth;
        int32_t* s = sums + t;
        std::size_t o = 0;
        for (; o + 4 <= outputs; o += 4) {
            int8_t const* w0 = w + o * depth;
            int8_t const* w1 = w0 + depth;
            int8_t const* w2 = w1 + depth;
            int8_t const* w3 = w2 + depth;
            // Eight separate accumulators let each weight load serve two pixels and each input
            // load serve four outputs.
            int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
            for (std::size_t k = 0; k < depth; ++k) {
                // Both operands are widened to int32 before the multiply, so no product is formed
                // in a narrower type.
                int32_t const u = x0[k], v = x1[k];
                a0 += u * w0[k];
                a1 += u * w1[k];
                a2 += u * w2[k];
                a3 += u * w3[k];
                b0 += v * w0[k];
                b1 += v * w1[k];
                b2 += v * w2[k];
                b3 += v * w3[k];
            }
            // s already points at column t of output 0, so +1 in the next line addresses pixel t +
            // 1 of the same output.
            s[o * stride] = a0, s[(o + 1) * stride] = a1, s[(o + 2) * stride] = a2, s[(o + 3) * stride] = a3;
            s[o * stride + 1] = b0, s[(o + 1) * stride + 1] = b1, s[(o + 2) * stride + 1] = b2,
                           s[(o + 3) * stride + 1] = b3;
        }
        // These are the outputs left over when outputs is not a multiple of four. With 6 outputs,
        // 0 to 3 go through the block above and 4 and 5 come here.
        for (; o < outputs; ++o) {
            int8_t const* w0 = w + o * depth;
            int32_t a = 0, b = 0;
            for (std::size_t k = 0; k < depth; ++k) {
                a += int32_t(x0[k]) * w0[k];
                b += int32_t(x1[k]) * w0[k];
            }
            s[o * stride] = a, s[o * stride + 1] = b;
        }
    }
    // This runs at most once, for the last pixel when pixels is odd.
    for (; t < pixels; ++t) {
        int16_t const* x0 = x + t * depth;
        for (std::size_t o = 0; o < outputs; ++o) {
            int8_t const* w0 = w + o * depth;
            int32_t a = 0;
            for (std::size_t k = 0; k < depth; ++k)
                a += int32_t(x0[k]) * w0[k];
            sums[o * stride + t] = a;
        }
    }
}

// Each entry is assigned, so sums needs no clearing beforehand.
QELM_CLONES
void rowSums(int16_t const* x, std::size_t rows, std::size_t depth, int32_t* sums)
{
    for (std::size_t t = 0; t < rows; ++t) {
        int32_t sum = 0;
        for (std::size_t k = 0; k < depth; ++k)
            sum += x[t * depth + k];
        sums[t] = sum;
    }
}

QELM_CLONES
void requantiseRow(Requantisation const& r, int32_t const* sums, int64_t offset, int32_t const* windowSums,
                   std::size_t count, uint8_t* out)
{
    // The fields are read into int64 locals once, so base + sums[t] and the later products are
    // computed in 64 bits.
    int64_t const base = r.base, slope = r.slope, zero = r.zero, low = r.low, high = r.high;
    unsigned int const shift = r.shift;
    // A null windowSums picks the loop without the offset term, so the choice is made once per row
    // rather than once per value.
    if (windowSums)
        for (std::size_t t = 0; t < count; ++t)
            out[t] = requantise(base + sums[t] + offset * windowSums[t], slope, shift, zero, low, high);
    else
        for (std::size_t t = 0; t < count; ++t)
            out[t] = requantise(base + sums[t], slope, shift, zero, low, high);
}

namespace {

// Unit and double strides get loops of their own, which the vectoriser
// turns into plain and de-interleaving loads.
template <uint32_t kStride>
inline void addTap(int16_t const* row, int32_t weight, std::size_t outW, uint32_t stride, int32_t* sums)
{
    // kStride 0 means the runtime stride is used. A nonzero template constant lets the compiler
    // see the stride at compile time.
    uint32_t const s = kStride ? kStride : stride;
    for (std::size_t ox = 0; ox < outW; ++ox)
        sums[ox] += weight * int32_t(row[ox * s]);
}

} // namespace

QELM_CLONES
void depthwisePlane(int16_t const* plane, PlaneWindow const& g, int16_t const* w, int32_t* sums)
{
    // Taps are added into sums, so every output must start at zero.
    std::fill(sums, sums + g.outH * g.outW, 0);
    for (std::size_t oy = 0; oy < g.outH; ++oy) {
        int32_t* rowSums = sums + oy * g.outW;
        for (uint32_t ky = 0; ky < g.kh; ++ky) {
            // This is the padded input row used by tap row ky for output row oy. With sh = 2, dh =
            // 1, oy = 3 and ky = 2, it reads row 3·2 + 2·1 = 8. The padding means no bounds check
            // is made.
            int16_t const* row = plane + (oy * g.sh + std::size_t(ky) * g.dh) * g.rowLength;
            for (uint32_t kx = 0; kx < g.kw; ++kx) {
                int32_t const weight = w[ky * g.kw + kx];
                // A zero weight adds nothing, so its whole pass over the output row is skipped.
                if (weight == 0)
                    continue;
                int16_t const* start = row + std::size_t(kx) * g.dw;
                // Strides 1 and 2 use the specialised instances; any other stride is read at run
                // time.
                if (g.sw == 1)
                    addTap<1>(start, weight, g.outW, 1, rowSums);
                else if (g.sw == 2)
                    addTap<2>(start, weight, g.outW, 2, rowSums);
                else
                    addTap<0>(start, weight, g.outW, g.sw, rowSums);
            }
        }
    }
}

} // namespace detail
} // namespace Reference
} // namespace QELM
