// Quantised convolution: int64 accumulation of (input - input zero point) ×
// (weight - weight zero point) plus the 32-bit bias, requantised per output
// channel by slope / 2^slopeShift, moved to the output zero point, activated
// and saturated to 0..255. Diagonal kernels (depthwise convolutions, the
// identity convolutions of rectifier layers) only touch their diagonal.
#include <algorithm>
#include <limits>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

// x / 2^shift rounded to the nearest integer, halves away from zero.
int64_t roundingShift(int64_t x, unsigned int shift)
{
    if (shift == 0)
        return x;
    int64_t const half = int64_t(1) << (shift - 1);
    return x >= 0 ? (x + half) >> shift : -((-x + half) >> shift);
}

namespace {

constexpr uint32_t kActivationRelu = 1;  // identity convolutions of ReLU layers
constexpr uint32_t kActivationLut = NPU::Op::Activation::ACTIVATION_TYPE_LUT;
constexpr uint32_t kActivationReluOnDevice = NPU::Op::Activation::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE;
constexpr uint32_t kActivationBypass = NPU::Op::Activation::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE;

struct Geometry {
    uint32_t kh = 0, kw = 0, sh = 1, sw = 1, dh = 1, dw = 1, top = 0, left = 0;
};

class Convolution : public Step {
public:
    Slot from, into;
    Geometry g;
    uint32_t groups = 1;       // input channels per group = inputs / groups
    bool diagonal = false;     // output channel c reads input channel c only
    int32_t inputZero = 0, outputZero = 0;
    bool reluAtZero = false;
    // Weights minus the weight zero point: O × (I/groups) × kh × kw, or
    // C × kh × kw when diagonal.
    std::vector<int32_t> weights;
    std::vector<int64_t> bias;
    std::vector<uint32_t> slope;
    std::vector<uint8_t> slopeShift;

    void run(Buffers& buffers) const override
    {
        std::vector<uint8_t> const& src = buffers[from.buffer];
        std::vector<uint8_t>& dst = buffers[into.buffer];
        uint32_t const inC = from.extents.s1, inH = from.extents.s2, inW = from.extents.s3;
        uint32_t const outC = into.extents.s1, outH = into.extents.s2, outW = into.extents.s3;
        uint32_t const groupIn = inC / groups, groupOut = outC / groups;
        std::size_t const taps = std::size_t(g.kh) * g.kw;
        std::vector<int32_t> x(std::size_t(inC) * inH * inW);
        std::vector<int64_t> acc(std::size_t(outH) * outW);

        for (uint32_t n = 0; n < from.extents.s0; ++n) {
            for (uint32_t c = 0; c < inC; ++c) {
                uint8_t const* p = src.data() + from.plane(n, c);
                int32_t* q = x.data() + std::size_t(c) * inH * inW;
                for (std::size_t k = 0; k < std::size_t(inH) * inW; ++k)
                    q[k] = int32_t(p[k]) - inputZero;
            }
            for (uint32_t o = 0; o < outC; ++o) {
                std::fill(acc.begin(), acc.end(), bias[o]);
                if (diagonal) {
                    accumulate(acc, x.data() + std::size_t(o) * inH * inW, weights.data() + o * taps, inH, inW,
                               outH, outW);
                } else {
                    uint32_t const first = (o / groupOut) * groupIn;
                    for (uint32_t i = 0; i < groupIn; ++i)
                        accumulate(acc, x.data() + std::size_t(first + i) * inH * inW,
                                   weights.data() + (std::size_t(o) * groupIn + i) * taps, inH, inW, outH, outW);
                }
                uint8_t* out = dst.data() + into.plane(n, o);
                for (std::size_t k = 0; k < acc.size(); ++k)
                    out[k] = requantise(acc[k], o);
            }
        }
    }

private:
    // acc[oy][ox] += Σ over the window of w × x; positions in the padding read
    // the input zero point, that is x = 0.
    void accumulate(std::vector<int64_t>& acc, int32_t const* x, int32_t const* w, uint32_t inH, uint32_t inW,
                    uint32_t outH, uint32_t outW) const
    {
        for (uint32_t ky = 0; ky < g.kh; ++ky)
            for (uint32_t kx = 0; kx < g.kw; ++kx) {
                int64_t const weight = w[ky * g.kw + kx];
                if (weight == 0)
                    continue;
                for (uint32_t oy = 0; oy < outH; ++oy) {
                    int64_t const iy = int64_t(oy) * g.sh + int64_t(ky) * g.dh - g.top;
                    if (iy < 0 || iy >= inH)
                        continue;
                    int32_t const* row = x + std::size_t(iy) * inW;
                    int64_t* a = acc.data() + std::size_t(oy) * outW;
                    for (uint32_t ox = 0; ox < outW; ++ox) {
                        int64_t const ix = int64_t(ox) * g.sw + int64_t(kx) * g.dw - g.left;
                        if (ix >= 0 && ix < inW)
                            a[ox] += weight * row[ix];
                    }
                }
            }
    }

    uint8_t requantise(int64_t acc, uint32_t o) const
    {
        int64_t v = roundingShift(acc * int64_t(slope[o]), slopeShift[o]) + outputZero;
        if (reluAtZero)
            v = std::max<int64_t>(v, outputZero);
        return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
};

int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }

} // namespace

std::unique_ptr<Step> makeConvolution(std::string const& who, NPU::Op::Convolution const& p, Slot const& from,
                                      Slot const& into)
{
    auto conv = std::make_unique<Convolution>();
    conv->from = from;
    conv->into = into;
    if (!p.kernel)
        refuse(who, "no kernel");
    if (!p.bias)
        refuse(who, "no bias");
    if (!p.slope)
        refuse(who, "no slope");
    if (!p.slopeShift)
        refuse(who, "no slope shift");

    NN::Kernel::Shape const ks = p.kernel->shape();
    NN::Kernel::Encoding const encoding = p.kernel->encoding();
    if (!encoding.quantised)
        refuse(who, "the kernel states no quantised encoding; fixed-point kernels have no defined arithmetic");

    uint32_t const inC = from.extents.s1, outC = into.extents.s1;
    if (from.extents.s0 != into.extents.s0)
        refuse(who, "input has " + std::to_string(from.extents.s0) + " images, output " +
                        std::to_string(into.extents.s0));
    if (ks.o != outC)
        refuse(who, "kernel has " + std::to_string(ks.o) + " output channels, the output " + std::to_string(outC));
    if (ks.h == 0 || ks.w == 0 || ks.i == 0)
        refuse(who, "empty kernel window");

    Geometry& g = conv->g;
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
    // Padding and extents are checked in 64 bits: a negative pad the frontend
    // cast to unsigned shows up as a huge one and is refused here.
    auto outExtent = [&](uint32_t in, uint32_t before, uint32_t after, uint32_t k, uint32_t d, uint32_t s,
                         char const* axis) {
        int64_t const span = int64_t(in) + before + after;
        int64_t const window = (int64_t(k) - 1) * d + 1;
        if (before > 0xFFFF || after > 0xFFFF || span < window)
            refuse(who, std::string(axis) + " padding " + std::to_string(before) + "/" + std::to_string(after) +
                            " and window " + std::to_string(window) + " do not fit input extent " +
                            std::to_string(in));
        return (span - window) / s + 1;
    };
    int64_t const outH = outExtent(from.extents.s2, p.padding.top(), p.padding.bottom(), g.kh, g.dh, g.sh, "vertical");
    int64_t const outW =
        outExtent(from.extents.s3, p.padding.left(), p.padding.right(), g.kw, g.dw, g.sw, "horizontal");
    if (outH != into.extents.s2 || outW != into.extents.s3)
        refuse(who, "window, strides and padding give " + std::to_string(outH) + "x" + std::to_string(outW) +
                        " output positions, the output has extents " + extentsText(into.extents));

    // Zero points: feature maps are uint8; the weight zero point is in the
    // domain the encoding offset leads to and is read as signed.
    uint32_t const zx = p.getInputZeroPoint(), zy = p.getOutputZeroPoint();
    if (zx > 255 || zy > 255)
        refuse(who, "input zero point " + std::to_string(asSigned(zx)) + " or output zero point " +
                        std::to_string(asSigned(zy)) + " lies outside the uint8 range");
    conv->inputZero = static_cast<int32_t>(zx);
    conv->outputZero = static_cast<int32_t>(zy);
    int32_t const zw = asSigned(p.getWeightZeroPoint());

    switch (p.activationType) {
    case kActivationLut:
    case kActivationBypass: break;
    case kActivationReluOnDevice:
    case kActivationRelu: conv->reluAtZero = true; break;
    default: refuse(who, "activation type " + std::to_string(p.activationType) + " is not defined");
    }

    // Per-channel constants.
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
    for (uint32_t c = 0; c < outC; ++c) {
        int64_t const b = static_cast<int64_t>(p.bias->value(c));
        if (b < std::numeric_limits<int32_t>::min() || b > std::numeric_limits<int32_t>::max())
            refuse(who, "bias " + std::to_string(b) + " of channel " + std::to_string(c) + " is not a 32-bit value");
        conv->bias.push_back(b);
        if (p.slope->value(c) > 0xFFFF)
            refuse(who, "slope " + std::to_string(p.slope->value(c)) + " of channel " + std::to_string(c) +
                            " exceeds 65535");
        conv->slope.push_back(p.slope->value(c));
        if (shifts[c] > 47)
            refuse(who, "slope shift " + std::to_string(shifts[c]) + " of channel " + std::to_string(c) +
                            " is out of range");
        conv->slopeShift.push_back(shifts[c]);
    }

    // The product stays inside int64: |x| ≤ 255, |w| ≤ 511, at most 2^20
    // values per window, |bias| < 2^31, slope ≤ 65535.
    uint64_t const window = uint64_t(ks.i) * ks.h * ks.w;
    if (window > (uint64_t(1) << 20))
        refuse(who, "a window of " + std::to_string(window) + " values is too large");

    std::size_t const taps = std::size_t(ks.h) * ks.w;
    auto weightOf = [&](signed char stored) {
        int64_t const w = int64_t(stored) + encoding.offset - zw;
        if (w < -511 || w > 511)
            refuse(who, "weight zero point " + std::to_string(zw) + " is out of range for the kernel's encoding");
        return static_cast<int32_t>(w);
    };

    if (p.isDwConvolution()) {
        // The frontend widens a depthwise kernel to (C, C, kh, kw) with the
        // weights on the diagonal; only the diagonal is part of the arithmetic.
        if (ks.i != inC || inC != outC)
            refuse(who, "depthwise kernel " + std::to_string(ks.o) + "x" + std::to_string(ks.i) +
                            " does not cover input channels " + std::to_string(inC) + " one to one");
        conv->diagonal = true;
        conv->weights.reserve(std::size_t(outC) * taps);
        for (uint32_t c = 0; c < outC; ++c)
            for (uint32_t h = 0; h < ks.h; ++h)
                for (uint32_t w = 0; w < ks.w; ++w)
                    conv->weights.push_back(weightOf(p.kernel->at(c, c, h, w)));
        return conv;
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
    conv->groups = groups;

    std::vector<signed char> stored;
    p.kernel->readAll(stored);
    if (stored.size() != ks.count())
        refuse(who, "kernel holds " + std::to_string(stored.size()) + " values, its shape " +
                        std::to_string(ks.count()));
    conv->weights.resize(stored.size());
    for (std::size_t k = 0; k < stored.size(); ++k)
        conv->weights[k] = weightOf(stored[k]);

    // A square full kernel that is zero off its diagonal (identity
    // convolutions) runs as a diagonal one.
    if (groups == 1 && ks.o == ks.i) {
        bool offDiagonalZero = true;
        for (uint32_t o = 0; o < ks.o && offDiagonalZero; ++o)
            for (uint32_t i = 0; i < ks.i && offDiagonalZero; ++i)
                if (o != i)
                    for (std::size_t t = 0; t < taps; ++t)
                        if (conv->weights[(std::size_t(o) * ks.i + i) * taps + t] != 0) {
                            offDiagonalZero = false;
                            break;
                        }
        if (offDiagonalZero) {
            std::vector<int32_t> diag;
            diag.reserve(std::size_t(ks.o) * taps);
            for (uint32_t c = 0; c < ks.o; ++c)
                for (std::size_t t = 0; t < taps; ++t)
                    diag.push_back(conv->weights[(std::size_t(c) * ks.i + c) * taps + t]);
            conv->weights = std::move(diag);
            conv->diagonal = true;
        }
    }
    return conv;
}

} // namespace detail
} // namespace Reference
} // namespace QELM
