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
#include <algorithm>
#include <limits>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

int64_t roundingShift(int64_t x, unsigned int shift)
{
    if (shift == 0)
        return x;
    int64_t const half = int64_t(1) << (shift - 1);
    return x >= 0 ? (x + half) >> shift : -((-x + half) >> shift);
}

namespace {

constexpr uint32_t kActivationRelu = 1;  // identity convolutions of ReLU layers
constexpr uint32_t kActivationPRelu = 5;
constexpr uint32_t kActivationLut = NPU::Op::Activation::ACTIVATION_TYPE_LUT;
constexpr uint32_t kActivationReluOnDevice = NPU::Op::Activation::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE;
constexpr uint32_t kActivationBypass = NPU::Op::Activation::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE;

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
    // diagonal.
    std::vector<int32_t> weights;
    std::vector<int64_t> bias;
    // Quantised: the requantisation multiplier; fixed point: the PReLU slope
    // of negative values.
    std::vector<int64_t> slope;
    std::vector<uint8_t> slopeShift;
    std::vector<uint8_t> shift;  // fixed point: accumulator shift
    // Fixed point: below this a PReLU's result saturates to −128 whatever the
    // exact value, so negative values are clamped to it first.
    std::vector<int64_t> preluFloor;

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
                    q[k] = fixedPoint ? int32_t(static_cast<int8_t>(p[k])) : int32_t(p[k]) - inputZero;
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
                    out[k] = fixedPoint ? rescaleFixed(acc[k], o) : requantise(acc[k], o);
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
        int64_t v = roundingShift(acc * slope[o], slopeShift[o]) + outputZero;
        if (activation == Activation::Relu)
            v = std::max<int64_t>(v, outputZero);
        return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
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
            std::vector<int32_t> diag;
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
    case kActivationLut:
    case kActivationBypass: break;
    case kActivationReluOnDevice:
    case kActivationRelu: conv.activation = Activation::Relu; break;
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
    loadWeights(who, p, p.kernel->shape(), conv, [&](signed char stored) {
        int64_t const w = int64_t(stored) + offset - zw;
        if (w < -511 || w > 511)
            refuse(who, "weight zero point " + std::to_string(zw) + " is out of range for the kernel's encoding");
        return static_cast<int32_t>(w);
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
    case kActivationLut:
    case kActivationBypass: break;
    case kActivationRelu:
    case kActivationReluOnDevice: conv.activation = Activation::Relu; break;
    case kActivationPRelu: conv.activation = Activation::PRelu; break;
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

    loadWeights(who, p, p.kernel->shape(), conv, [](signed char stored) { return int32_t(stored); });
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
    case 1: conv->activation = Activation::Relu; break;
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
    return conv;
}

} // namespace detail
} // namespace Reference
} // namespace QELM
