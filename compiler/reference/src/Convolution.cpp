// Convolution and fully connected operations.
//
// Quantised path: int64 accumulation of (input - input zero point) ×
// (weight - weight zero point) plus the 32-bit bias, requantised per output
// channel by slope / 2^slopeShift, moved to the output zero point, activated
// and saturated to 0..255.
// Fixed-point path: int64 accumulation of int8 input × int8 weight plus the
// bias, shifted right per output channel, activated (ReLU, or PReLU with a
// per-channel slope) and saturated to -128..127. A fully connected operation
// is the same over a window as large as its input.
// Diagonal kernels (depthwise convolutions, the identity convolutions of
// rectifier layers) only touch their diagonal.
//
// How it is computed: the accumulator's value is the int64 one above, but
// the sum over the window runs in 32 bits (Kernels.h) wherever no channel's
// sum can leave int32, over tiles of output positions whose windows are
// laid side by side as 16-bit codes; the rest of the accumulator (bias, zero
// point terms) is added in 64 bits.
#include <algorithm>
#include <limits>

#include "Kernels.h"
#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

namespace {

using ActivationCode = NPU::Op::Activation;

// Fixed-point bounds that keep every intermediate inside int64: |x|, |w| ≤
// 2^7 and at most 2^20 values per window give |Σ x·w| ≤ 2^34; with |bias| ≤
// 2^40 the accumulator stays below 2^41 and a shift adds at most 2^61. A
// PReLU's negative values are clamped where the product could only saturate
// (below −129·2^slopeShift / slope), so with a slope shift of at most 31 the
// product stays below 2^40.
constexpr unsigned int kMaxFixedShift = 62;
constexpr unsigned int kMaxPReluShift = 31;
constexpr int64_t kMaxFixedBias = int64_t(1) << 40;
constexpr int64_t kMaxSlope = 0xFFFF;
constexpr uint64_t kMaxWindow = uint64_t(1) << 20;

enum class Activation { None, Relu, PRelu };

struct Geometry {
    uint32_t kh = 0, kw = 0, sh = 1, sw = 1, dh = 1, dw = 1, top = 0, left = 0;
};

class Convolution : public Step {
public:
    Slot from, into;
    Geometry g;
    bool fixedPoint = false;
    uint32_t groups = 1;       // input channels per group = inputs / groups
    bool diagonal = false;     // output channel c reads input channel c only
    int32_t inputZero = 0, outputZero = 0;
    Activation activation = Activation::None;
    // Effective weights: O × (I/groups) × kh × kw, or C × kh × kw when
    // diagonal. They lie within ±511, so 16 bits hold them. prepare() keeps
    // them for diagonal kernels only.
    std::vector<int16_t> weights;
    // Full and grouped kernels keep the stored signed bytes b instead; the
    // effective weight is b + weightOffset (the encoding's offset minus the
    // weight zero point; 0 on the fixed-point path).
    std::vector<int8_t> stored;
    int32_t weightOffset = 0;
    std::vector<int64_t> bias;
    // Quantised: the requantisation multiplier; fixed point: the PReLU slope
    // of negative values.
    std::vector<int64_t> slope;
    std::vector<uint8_t> slopeShift;
    std::vector<uint8_t> shift;  // fixed point: accumulator shift
    // Fixed point: below this a PReLU's result saturates to −128 whatever the
    // exact value, so negative values are clamped to it first.
    std::vector<int64_t> preluFloor;

    // Set by prepare(). Codes are read as they are stored (padding reads the
    // input zero point), so Σ (x − zx)·w = Σ x·b + weightOffset·Σ x − zx·Σ w
    // over the whole window: the last term is folded into the bias of each
    // channel, the middle one added per window.
    std::vector<int64_t> foldedBias;
    bool narrow = false;       // every channel's dot product fits int32
    std::size_t depth = 0;     // values per window and group
    std::size_t tile = 0;      // output positions per tile
    std::size_t paddedH = 0, paddedW = 0;  // diagonal: the padded plane

    void prepare()
    {
        uint32_t const outC = into.extents.s1;
        std::size_t const taps = std::size_t(g.kh) * g.kw;
        depth = diagonal ? taps : std::size_t(from.extents.s1 / groups) * taps;
        int64_t const maxCode = fixedPoint ? 128 : 255;
        narrow = true;
        if (diagonal)
            weightOffset = 0;
        foldedBias.resize(outC);
        for (uint32_t o = 0; o < outC; ++o) {
            int16_t const* w = weights.data() + std::size_t(o) * depth;
            int64_t sum = 0, magnitude = 0;
            for (std::size_t k = 0; k < depth; ++k) {
                sum += w[k];
                // What the 32-bit dot product multiplies: b, or w when diagonal.
                int64_t const m = w[k] - weightOffset;
                magnitude += m < 0 ? -m : m;
            }
            foldedBias[o] = bias[o] - int64_t(inputZero) * sum;
            if (magnitude * maxCode > std::numeric_limits<int32_t>::max())
                narrow = false;
        }
        if (!diagonal) {
            stored.resize(weights.size());
            for (std::size_t k = 0; k < weights.size(); ++k)
                stored[k] = static_cast<int8_t>(weights[k] - weightOffset);
            weights = std::vector<int16_t>();
        }
        // Tiles of about 32 KiB of codes, an even number of positions.
        std::size_t const positions = std::size_t(into.extents.s2) * into.extents.s3;
        tile = std::min<std::size_t>(positions, std::max<std::size_t>(2, (16384 / std::max<std::size_t>(depth, 1)) & ~std::size_t(1)));
        tile = std::min<std::size_t>(tile, 256);
        paddedH = (std::size_t(into.extents.s2) - 1) * g.sh + (std::size_t(g.kh) - 1) * g.dh + 1;
        paddedW = (std::size_t(into.extents.s3) - 1) * g.sw + (std::size_t(g.kw) - 1) * g.dw + 1;
    }

    uint64_t multiplyAccumulates() const override
    {
        return uint64_t(into.extents.s0) * into.extents.s1 * into.extents.s2 * into.extents.s3 * depth;
    }

    std::size_t codesNeeded() const override { return diagonal ? paddedH * paddedW : tile * depth; }
    // Non-diagonal: the dot products of a tile, then the code sum of each window.
    std::size_t sumsNeeded() const override
    {
        return diagonal ? std::size_t(into.extents.s2) * into.extents.s3 : tile * (into.extents.s1 / groups + 1);
    }

    void run(Buffers& buffers, Scratch& scratch) const override
    {
        if (fixedPoint)
            runAs<true>(buffers, scratch);
        else
            runAs<false>(buffers, scratch);
    }

private:
    template <bool kFixed>
    static int16_t code(uint8_t stored)
    {
        return kFixed ? int16_t(static_cast<int8_t>(stored)) : int16_t(stored);
    }

    template <bool kFixed>
    void runAs(Buffers& buffers, Scratch& scratch) const
    {
        uint8_t const* src = buffers[from.buffer];
        uint8_t* dst = buffers[into.buffer];
        for (uint32_t n = 0; n < from.extents.s0; ++n) {
            if (diagonal)
                runDiagonal<kFixed>(src, dst, n, scratch);
            else
                for (uint32_t group = 0; group < groups; ++group)
                    runGroup<kFixed>(src, dst, n, group, scratch);
        }
    }

    // Full and grouped kernels: the codes of `tile` windows side by side,
    // then their dot products with every kernel of the group.
    template <bool kFixed>
    void runGroup(uint8_t const* src, uint8_t* dst, uint32_t n, uint32_t group,
                  Scratch& scratch) const
    {
        uint32_t const inH = from.extents.s2, inW = from.extents.s3;
        uint32_t const outW = into.extents.s3;
        uint32_t const groupIn = from.extents.s1 / groups, groupOut = into.extents.s1 / groups;
        std::size_t const positions = std::size_t(into.extents.s2) * outW;
        int16_t const pad = kFixed ? 0 : int16_t(inputZero);
        bool const pointwise = g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.top == 0 && g.left == 0 &&
                               inH == into.extents.s2 && inW == outW;
        int16_t* codes = scratch.codes.data();
        int32_t* sums = scratch.sums.data();
        int32_t* windowSums = sums + tile * groupOut;
        int8_t const* groupWeights = stored.data() + std::size_t(group) * groupOut * depth;

        for (std::size_t p0 = 0; p0 < positions; p0 += tile) {
            std::size_t const count = std::min(tile, positions - p0);
            if (pointwise) {
                // A 1×1 window is one value per channel: the tile is the
                // input's channels at these positions, transposed.
                for (uint32_t i = 0; i < groupIn; ++i) {
                    uint8_t const* in = src + from.plane(n, group * groupIn + i) + p0;
                    for (std::size_t t = 0; t < count; ++t)
                        codes[t * depth + i] = code<kFixed>(in[t]);
                }
            } else {
                for (std::size_t t = 0; t < count; ++t) {
                    std::size_t const p = p0 + t;
                    int64_t const y0 = int64_t(p / outW) * g.sh - g.top;
                    int64_t const x0 = int64_t(p % outW) * g.sw - g.left;
                    int16_t* c = codes + t * depth;
                    bool const inside = y0 >= 0 && x0 >= 0 && y0 + int64_t(g.kh - 1) * g.dh < inH &&
                                        x0 + int64_t(g.kw - 1) * g.dw < inW;
                    if (inside) {
                        for (uint32_t i = 0; i < groupIn; ++i) {
                            uint8_t const* in = src + from.plane(n, group * groupIn + i) + std::size_t(x0);
                            for (uint32_t ky = 0; ky < g.kh; ++ky) {
                                uint8_t const* row = in + (std::size_t(y0) + std::size_t(ky) * g.dh) * inW;
                                for (uint32_t kx = 0; kx < g.kw; ++kx)
                                    *c++ = code<kFixed>(row[std::size_t(kx) * g.dw]);
                            }
                        }
                        continue;
                    }
                    for (uint32_t i = 0; i < groupIn; ++i) {
                        uint8_t const* in = src + from.plane(n, group * groupIn + i);
                        for (uint32_t ky = 0; ky < g.kh; ++ky) {
                            int64_t const y = y0 + int64_t(ky) * g.dh;
                            if (y < 0 || y >= inH) {
                                std::fill_n(c, g.kw, pad);
                                c += g.kw;
                                continue;
                            }
                            uint8_t const* row = in + std::size_t(y) * inW;
                            for (uint32_t kx = 0; kx < g.kw; ++kx) {
                                int64_t const x = x0 + int64_t(kx) * g.dw;
                                *c++ = x < 0 || x >= inW ? pad : code<kFixed>(row[x]);
                            }
                        }
                    }
                }
            }
            // Σ x over each window, at most 2^20 × 255: int32 holds it.
            if (weightOffset != 0)
                rowSums(codes, count, depth, windowSums);
            else
                std::fill_n(windowSums, count, 0);
            if (narrow) {
                dotTile(codes, count, groupWeights, groupOut, depth, sums, tile);
                for (uint32_t oo = 0; oo < groupOut; ++oo) {
                    uint32_t const o = group * groupOut + oo;
                    uint8_t* out = dst + into.plane(n, o) + p0;
                    int32_t const* row = sums + std::size_t(oo) * tile;
                    if (kFixed)
                        for (std::size_t t = 0; t < count; ++t)
                            out[t] = rescaleFixed(foldedBias[o] + row[t], o);
                    else
                        requantiseRow(requantisation(o), row, weightOffset, weightOffset ? windowSums : nullptr,
                                      count, out);
                }
            } else {
                for (uint32_t oo = 0; oo < groupOut; ++oo) {
                    uint32_t const o = group * groupOut + oo;
                    int8_t const* b = groupWeights + std::size_t(oo) * depth;
                    uint8_t* out = dst + into.plane(n, o) + p0;
                    for (std::size_t t = 0; t < count; ++t) {
                        int64_t acc = foldedBias[o] + int64_t(weightOffset) * windowSums[t];
                        for (std::size_t k = 0; k < depth; ++k)
                            acc += int64_t(codes[t * depth + k]) * b[k];
                        out[t] = finish<kFixed>(acc, o);
                    }
                }
            }
        }
    }

    // Diagonal kernels, one channel at a time over its padded plane.
    template <bool kFixed>
    void runDiagonal(uint8_t const* src, uint8_t* dst, uint32_t n, Scratch& scratch) const
    {
        uint32_t const inH = from.extents.s2, inW = from.extents.s3;
        std::size_t const outH = into.extents.s2, outW = into.extents.s3;
        int16_t const pad = kFixed ? 0 : int16_t(inputZero);
        int16_t* plane = scratch.codes.data();
        int32_t* sums = scratch.sums.data();
        // The input rows and columns that land inside the padded plane.
        std::size_t const rows = std::min<std::size_t>(inH, paddedH > g.top ? paddedH - g.top : 0);
        std::size_t const cols = std::min<std::size_t>(inW, paddedW > g.left ? paddedW - g.left : 0);
        bool const padded = g.top > 0 || g.left > 0 || rows < paddedH || cols < paddedW;
        if (padded)
            std::fill_n(plane, paddedH * paddedW, pad);
        PlaneWindow const window{outH, outW, paddedW, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw};
        std::size_t const taps = std::size_t(g.kh) * g.kw;

        for (uint32_t c = 0; c < into.extents.s1; ++c) {
            uint8_t const* in = src + from.plane(n, c);
            for (std::size_t y = 0; y < rows; ++y) {
                int16_t* row = plane + (y + g.top) * paddedW + g.left;
                for (std::size_t x = 0; x < cols; ++x)
                    row[x] = code<kFixed>(in[y * inW + x]);
            }
            int16_t const* w = weights.data() + c * taps;
            uint8_t* out = dst + into.plane(n, c);
            if (narrow) {
                depthwisePlane(plane, window, w, sums);
                if (kFixed)
                    for (std::size_t p = 0; p < outH * outW; ++p)
                        out[p] = rescaleFixed(foldedBias[c] + sums[p], c);
                else
                    requantiseRow(requantisation(c), sums, 0, nullptr, outH * outW, out);
                continue;
            }
            for (std::size_t oy = 0; oy < outH; ++oy)
                for (std::size_t ox = 0; ox < outW; ++ox) {
                    int64_t acc = foldedBias[c];
                    for (uint32_t ky = 0; ky < g.kh; ++ky)
                        for (uint32_t kx = 0; kx < g.kw; ++kx)
                            acc += int64_t(w[ky * g.kw + kx]) *
                                   plane[(oy * g.sh + std::size_t(ky) * g.dh) * paddedW + ox * g.sw + std::size_t(kx) * g.dw];
                    out[oy * outW + ox] = finish<kFixed>(acc, c);
                }
        }
    }

    template <bool kFixed>
    uint8_t finish(int64_t acc, uint32_t o) const
    {
        return kFixed ? rescaleFixed(acc, o) : requantise(acc, slope[o], slopeShift[o], outputZero, low(), 255);
    }

    // ReLU at the output zero point is a clamp from below.
    int64_t low() const { return activation == Activation::Relu ? outputZero : 0; }

    Requantisation requantisation(uint32_t o) const
    {
        return Requantisation{foldedBias[o], slope[o], slopeShift[o], outputZero, low(), 255};
    }

    // The int8 code, stored as its two's complement byte.
    uint8_t rescaleFixed(int64_t acc, uint32_t o) const
    {
        int64_t v = roundingShift(acc, shift[o]);
        if (activation == Activation::Relu)
            v = std::max<int64_t>(v, 0);
        else if (activation == Activation::PRelu && v < 0)
            v = roundingShift(std::max(v, preluFloor[o]) * slope[o], slopeShift[o]);
        return static_cast<uint8_t>(std::clamp<int64_t>(v, -128, 127));
    }
};

int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }

// Output extent of one axis; padding and extents are checked in 64 bits: a
// negative pad the frontend cast to unsigned shows up as a huge one and is
// refused here.
int64_t outputExtent(std::string const& who, uint32_t in, uint32_t before, uint32_t after, uint32_t k, uint32_t d,
                     uint32_t s, char const* axis)
{
    int64_t const span = int64_t(in) + before + after;
    int64_t const window = (int64_t(k) - 1) * d + 1;
    if (before > 0xFFFF || after > 0xFFFF || span < window)
        refuse(who, std::string(axis) + " padding " + std::to_string(before) + "/" + std::to_string(after) +
                        " and window " + std::to_string(window) + " do not fit input extent " + std::to_string(in));
    return (span - window) / s + 1;
}

// Stride, dilation and padding of a convolution against its feature maps.
void checkWindow(std::string const& who, NPU::Op::Convolution const& p, NN::Kernel::Shape const& ks,
                 Convolution& conv)
{
    Slot const& from = conv.from;
    Slot const& into = conv.into;
    if (from.extents.s0 != into.extents.s0)
        refuse(who, "input has " + std::to_string(from.extents.s0) + " images, output " +
                        std::to_string(into.extents.s0));
    if (ks.o != into.extents.s1)
        refuse(who, "kernel has " + std::to_string(ks.o) + " output channels, the output " +
                        std::to_string(into.extents.s1));
    if (ks.h == 0 || ks.w == 0 || ks.i == 0)
        refuse(who, "empty kernel window");

    Geometry& g = conv.g;
    g.kh = ks.h;
    g.kw = ks.w;
    g.sh = p.verticalStride;
    g.sw = p.horizontalStride;
    g.dh = p.verticalDilation;
    g.dw = p.horizontalDilation;
    g.top = p.padding.top();
    g.left = p.padding.left();
    if (g.sh == 0 || g.sw == 0 || g.dh == 0 || g.dw == 0)
        refuse(who, "zero stride or dilation");
    int64_t const outH =
        outputExtent(who, from.extents.s2, p.padding.top(), p.padding.bottom(), g.kh, g.dh, g.sh, "vertical");
    int64_t const outW =
        outputExtent(who, from.extents.s3, p.padding.left(), p.padding.right(), g.kw, g.dw, g.sw, "horizontal");
    if (outH != into.extents.s2 || outW != into.extents.s3)
        refuse(who, "window, strides and padding give " + std::to_string(outH) + "x" + std::to_string(outW) +
                        " output positions, the output has extents " + extentsText(into.extents));

    uint64_t const window = uint64_t(ks.i) * ks.h * ks.w;
    if (window > kMaxWindow)
        refuse(who, "a window of " + std::to_string(window) + " values is too large");
}

// The kernel's values as effective weights, laid out as the step reads them:
// the diagonal of a depthwise kernel, one group's depth, or the full depth.
template <typename WeightOf>
void loadWeights(std::string const& who, NPU::Op::Convolution const& p, NN::Kernel::Shape const& ks,
                 Convolution& conv, WeightOf weightOf)
{
    uint32_t const inC = conv.from.extents.s1, outC = conv.into.extents.s1;
    std::size_t const taps = std::size_t(ks.h) * ks.w;

    if (p.isDwConvolution()) {
        // The frontend hands on a depthwise kernel as (C, C, kh, kw) with the
        // weights on the diagonal; only the diagonal is part of the arithmetic.
        if (ks.i != inC || inC != outC)
            refuse(who, "depthwise kernel " + std::to_string(ks.o) + "x" + std::to_string(ks.i) +
                            " does not cover input channels " + std::to_string(inC) + " one to one");
        conv.diagonal = true;
        conv.weights.reserve(std::size_t(outC) * taps);
        for (uint32_t c = 0; c < outC; ++c)
            for (uint32_t h = 0; h < ks.h; ++h)
                for (uint32_t w = 0; w < ks.w; ++w)
                    conv.weights.push_back(weightOf(p.kernel->at(c, c, h, w)));
        return;
    }

    // A kernel covers the full input depth, or one group of it.
    uint32_t groups = 1;
    if (ks.i != inC) {
        uint32_t const g = p.getGroupVal();
        if (g <= 1 || uint64_t(ks.i) * g != inC || outC % g != 0)
            refuse(who, "kernel input depth " + std::to_string(ks.i) + " with group " + std::to_string(g) +
                            " disagrees with " + std::to_string(inC) + " input channels");
        groups = g;
    }
    conv.groups = groups;

    // A kernel held as its diagonal, zero weight elsewhere, runs as a
    // diagonal one without ever being widened.
    NN::Kernel::Diagonal<signed char> const compact = p.kernel->diagonal();
    if (groups == 1 && compact.values && ks.o == ks.i && weightOf(compact.fill) == 0) {
        if (compact.values->size() != std::size_t(ks.o) * taps)
            refuse(who, "diagonal kernel holds " + std::to_string(compact.values->size()) + " values, its shape " +
                            std::to_string(std::size_t(ks.o) * taps));
        conv.weights.reserve(compact.values->size());
        for (signed char v : *compact.values)
            conv.weights.push_back(weightOf(v));
        conv.diagonal = true;
        return;
    }

    std::vector<signed char> stored;
    p.kernel->readAll(stored);
    if (stored.size() != ks.count())
        refuse(who, "kernel holds " + std::to_string(stored.size()) + " values, its shape " +
                        std::to_string(ks.count()));
    conv.weights.resize(stored.size());
    for (std::size_t k = 0; k < stored.size(); ++k)
        conv.weights[k] = weightOf(stored[k]);

    // A square full kernel that is zero off its diagonal (identity
    // convolutions) runs as a diagonal one.
    if (groups == 1 && ks.o == ks.i) {
        bool offDiagonalZero = true;
        for (uint32_t o = 0; o < ks.o && offDiagonalZero; ++o)
            for (uint32_t i = 0; i < ks.i && offDiagonalZero; ++i)
                if (o != i)
                    for (std::size_t t = 0; t < taps; ++t)
                        if (conv.weights[(std::size_t(o) * ks.i + i) * taps + t] != 0) {
                            offDiagonalZero = false;
                            break;
                        }
        if (offDiagonalZero) {
            std::vector<int16_t> diag;
            diag.reserve(std::size_t(ks.o) * taps);
            for (uint32_t c = 0; c < ks.o; ++c)
                for (std::size_t t = 0; t < taps; ++t)
                    diag.push_back(conv.weights[(std::size_t(c) * ks.i + c) * taps + t]);
            conv.weights = std::move(diag);
            conv.diagonal = true;
        }
    }
}

// Biases of the fixed-point path: optional (a layer without a bias term
// adds 0), one 64-bit two's complement value per output channel.
void loadFixedBias(std::string const& who, std::shared_ptr<NN::Bias::View<unsigned long>> const& bias,
                   uint32_t outC, Convolution& conv)
{
    if (!bias) {
        conv.bias.assign(outC, 0);
        return;
    }
    if (bias->size() != outC)
        refuse(who, std::to_string(bias->size()) + " biases for " + std::to_string(outC) + " output channels");
    for (uint32_t c = 0; c < outC; ++c) {
        int64_t const b = static_cast<int64_t>(bias->value(c));
        if (b < -kMaxFixedBias || b > kMaxFixedBias)
            refuse(who, "bias " + std::to_string(b) + " of channel " + std::to_string(c) +
                            " lies outside ±2^40");
        conv.bias.push_back(b);
    }
}

// Accumulator shifts of the fixed-point path: data-bit-width / 8 bytes per
// output channel, little-endian; the executor runs 8-bit data, one byte.
void loadFixedShift(std::string const& who, std::shared_ptr<NPUShiftData> const& shift, uint32_t outC,
                    Convolution& conv)
{
    if (!shift)
        refuse(who, "no shift");
    std::vector<unsigned char> const& bytes = shift->data();
    if (bytes.size() != outC) {
        if (!bytes.empty() && bytes.size() % outC == 0)
            refuse(who, std::to_string(bytes.size() / outC) +
                            " shift bytes per output channel: fixed-point data of " +
                            std::to_string(bytes.size() / outC * 8) +
                            " bits is not defined; the executor runs 8-bit data only");
        refuse(who, std::to_string(bytes.size()) + " shift bytes for " + std::to_string(outC) + " output channels");
    }
    for (uint32_t c = 0; c < outC; ++c)
        if (bytes[c] > kMaxFixedShift)
            refuse(who, "shift " + std::to_string(bytes[c]) + " of channel " + std::to_string(c) + " is above " +
                            std::to_string(kMaxFixedShift));
    conv.shift.assign(bytes.begin(), bytes.end());
}

// Zero points, slopes and activation of the quantised path.
void setQuantisedArithmetic(std::string const& who, NPU::Op::Convolution const& p, Convolution& conv)
{
    uint32_t const outC = conv.into.extents.s1;
    if (!p.bias)
        refuse(who, "no bias");
    if (!p.slope)
        refuse(who, "no slope");
    if (!p.slopeShift)
        refuse(who, "no slope shift");
    if (!p.kernel->encoding().quantised)
        refuse(who, "the kernel states no quantised encoding; fixed-point kernels have no defined arithmetic");

    // Zero points: feature maps are uint8.
    uint32_t const zx = p.getInputZeroPoint(), zy = p.getOutputZeroPoint();
    if (zx > 255 || zy > 255)
        refuse(who, "input zero point " + std::to_string(asSigned(zx)) + " or output zero point " +
                        std::to_string(asSigned(zy)) + " lies outside the uint8 range");
    conv.inputZero = static_cast<int32_t>(zx);
    conv.outputZero = static_cast<int32_t>(zy);

    switch (p.activationType) {
    case ActivationCode::ACTIVATION_TYPE_LUT:
    case ActivationCode::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE: break;
    case ActivationCode::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE:
    case ActivationCode::ACTIVATION_TYPE_RELU: conv.activation = Activation::Relu; break;
    default: refuse(who, "activation type " + std::to_string(p.activationType) + " is not defined");
    }

    if (p.bias->size() != outC)
        refuse(who, std::to_string(p.bias->size()) + " biases for " + std::to_string(outC) + " output channels");
    if (p.slope->size() != outC)
        refuse(who, std::to_string(p.slope->size()) + " slopes for " + std::to_string(outC) + " output channels");
    std::vector<unsigned char> const& shifts = p.slopeShift->data();
    if (shifts.size() != outC)
        refuse(who, std::to_string(shifts.size()) + " slope shifts for " + std::to_string(outC) + " output channels");
    if (p.shift) {
        std::vector<unsigned char> const& accShift = p.shift->data();
        if (accShift.size() % outC != 0 || accShift.empty())
            refuse(who, std::to_string(accShift.size()) + " shift bytes for " + std::to_string(outC) +
                            " output channels");
        if (std::any_of(accShift.begin(), accShift.end(), [](unsigned char b) { return b != 0; }))
            refuse(who, "a non-zero accumulator shift is not defined");
    }
    // The product acc × slope stays inside int64: |x| ≤ 255, |w| ≤ 511, at
    // most 2^20 values per window, |bias| < 2^31, slope ≤ 65535.
    for (uint32_t c = 0; c < outC; ++c) {
        int64_t const b = static_cast<int64_t>(p.bias->value(c));
        if (b < std::numeric_limits<int32_t>::min() || b > std::numeric_limits<int32_t>::max())
            refuse(who, "bias " + std::to_string(b) + " of channel " + std::to_string(c) + " is not a 32-bit value");
        conv.bias.push_back(b);
        if (p.slope->value(c) > kMaxSlope)
            refuse(who, "slope " + std::to_string(p.slope->value(c)) + " of channel " + std::to_string(c) +
                            " exceeds 65535");
        conv.slope.push_back(p.slope->value(c));
        if (shifts[c] > 47)
            refuse(who, "slope shift " + std::to_string(shifts[c]) + " of channel " + std::to_string(c) +
                            " is out of range");
        conv.slopeShift.push_back(shifts[c]);
    }

    int32_t const zw = asSigned(p.getWeightZeroPoint());
    int32_t const offset = p.kernel->encoding().offset;
    conv.weightOffset = offset - zw;
    loadWeights(who, p, p.kernel->shape(), conv, [&](signed char stored) {
        int64_t const w = int64_t(stored) + offset - zw;
        if (w < -511 || w > 511)
            refuse(who, "weight zero point " + std::to_string(zw) + " is out of range for the kernel's encoding");
        return static_cast<int16_t>(w);
    });
}

// Shifts, biases, activation and PReLU slopes of the fixed-point path.
void setFixedPointArithmetic(std::string const& who, NPU::Op::Convolution const& p, Convolution& conv)
{
    uint32_t const outC = conv.into.extents.s1;
    conv.fixedPoint = true;
    if (p.kernel->encoding().quantised)
        refuse(who, "the kernel states a quantised encoding; fixed-point kernels hold int8 weights as they are");
    if (p.getInputZeroPoint() != 0 || p.getWeightZeroPoint() != 0 || p.getOutputZeroPoint() != 0)
        refuse(who, "zero points " + std::to_string(asSigned(p.getInputZeroPoint())) + "/" +
                        std::to_string(asSigned(p.getWeightZeroPoint())) + "/" +
                        std::to_string(asSigned(p.getOutputZeroPoint())) +
                        " have no meaning on the fixed-point path; they must be 0");

    switch (p.activationType) {
    case 0:
    case ActivationCode::ACTIVATION_TYPE_LUT:
    case ActivationCode::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE: break;
    case ActivationCode::ACTIVATION_TYPE_RELU:
    case ActivationCode::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE: conv.activation = Activation::Relu; break;
    case ActivationCode::ACTIVATION_TYPE_PRELU: conv.activation = Activation::PRelu; break;
    default:
        refuse(who, "activation type " + std::to_string(p.activationType) + " is not defined on the fixed-point path");
    }

    loadFixedShift(who, p.shift, outC, conv);
    loadFixedBias(who, p.bias, outC, conv);

    // A PReLU needs a slope per channel; anything else may carry only the
    // identity (slope 1, slope shift 0), which the NPU applies as nothing.
    bool const prelu = conv.activation == Activation::PRelu;
    if (prelu && (!p.slope || !p.slopeShift))
        refuse(who, "a PReLU without its slopes and slope shifts");
    if (p.slope && p.slope->size() != outC)
        refuse(who, std::to_string(p.slope->size()) + " slopes for " + std::to_string(outC) + " output channels");
    if (p.slopeShift && p.slopeShift->data().size() != outC)
        refuse(who, std::to_string(p.slopeShift->data().size()) + " slope shifts for " + std::to_string(outC) +
                        " output channels");
    for (uint32_t c = 0; c < outC; ++c) {
        // An unsigned multiplier of the negative values.
        int64_t const s = p.slope ? int64_t(p.slope->value(c)) : 1;
        unsigned const sh = p.slopeShift ? p.slopeShift->data()[c] : 0;
        if (!prelu && (s != 1 || sh != 0))
            refuse(who, "slope " + std::to_string(s) + " / slope shift " + std::to_string(sh) + " of channel " +
                            std::to_string(c) + " on a convolution of activation type " +
                            std::to_string(p.activationType) + "; only a PReLU (5) has slopes other than 1 / 0");
        if (sh > kMaxPReluShift)
            refuse(who, "PReLU slope shift " + std::to_string(sh) + " of channel " + std::to_string(c) +
                            " is above " + std::to_string(kMaxPReluShift));
        conv.slope.push_back(s);
        conv.slopeShift.push_back(static_cast<uint8_t>(sh));
        conv.preluFloor.push_back(s == 0 ? 0 : -((int64_t(129) << sh) / s + 1));
    }

    loadWeights(who, p, p.kernel->shape(), conv, [](signed char stored) { return int16_t(stored); });
}

} // namespace

std::unique_ptr<Step> makeConvolution(std::string const& who, Arithmetic arithmetic, NPU::Op::Convolution const& p,
                                      Slot const& from, Slot const& into)
{
    auto conv = std::make_unique<Convolution>();
    conv->from = from;
    conv->into = into;
    if (!p.kernel)
        refuse(who, "no kernel");
    checkWindow(who, p, p.kernel->shape(), *conv);
    if (arithmetic == Arithmetic::Quantised)
        setQuantisedArithmetic(who, p, *conv);
    else
        setFixedPointArithmetic(who, p, *conv);
    conv->prepare();
    return conv;
}

std::unique_ptr<Step> makeFullyConnected(std::string const& who, NPU::Op::FullyConnected const& p, Slot const& from,
                                         Slot const& into)
{
    auto conv = std::make_unique<Convolution>();
    conv->from = from;
    conv->into = into;
    conv->fixedPoint = true;
    if (!p.kernel)
        refuse(who, "no kernel");
    NN::Kernel::Shape const ks = p.kernel->shape();
    uint64_t const inputValues = uint64_t(from.extents.s1) * from.extents.s2 * from.extents.s3;
    uint64_t const kernelValues = uint64_t(ks.i) * ks.h * ks.w;
    if (kernelValues == 0 || kernelValues != inputValues)
        refuse(who, "kernel " + std::to_string(ks.o) + "x" + std::to_string(ks.i) + "x" + std::to_string(ks.h) + "x" +
                        std::to_string(ks.w) + " does not cover the input of extents " + extentsText(from.extents));
    if (ks.o != into.extents.s1 || into.extents.s2 != 1 || into.extents.s3 != 1 || into.extents.s0 != from.extents.s0)
        refuse(who, "output extents " + extentsText(into.extents) + " are not " + std::to_string(from.extents.s0) +
                        "x" + std::to_string(ks.o) + "x1x1");
    if (kernelValues > kMaxWindow)
        refuse(who, "a window of " + std::to_string(kernelValues) + " values is too large");
    if (p.kernel->encoding().quantised)
        refuse(who, "the kernel states a quantised encoding; fixed-point kernels hold int8 weights as they are");
    switch (p.activationType) {
    case 0: break;
    case ActivationCode::ACTIVATION_TYPE_RELU: conv->activation = Activation::Relu; break;
    default:
        refuse(who, "activation type " + std::to_string(p.activationType) +
                        " is not defined; a fully connected operation carries no slopes (ReLU6 2, PReLU 5)");
    }
    // One window as large as the input: the kernel's values for output o, in
    // O,I,H,W order, meet the input's in N,C,H,W order one to one.
    conv->g.kh = from.extents.s2;
    conv->g.kw = from.extents.s3;
    loadFixedShift(who, p.shift, ks.o, *conv);
    loadFixedBias(who, p.bias, ks.o, *conv);
    conv->slope.assign(ks.o, 1);
    conv->slopeShift.assign(ks.o, 0);
    std::vector<signed char> stored;
    p.kernel->readAll(stored);
    if (stored.size() != ks.count())
        refuse(who, "kernel holds " + std::to_string(stored.size()) + " values, its shape " +
                        std::to_string(ks.count()));
    conv->weights.assign(stored.begin(), stored.end());
    conv->prepare();
    return conv;
}

} // namespace detail
} // namespace Reference
} // namespace QELM
