/*
 * Integer reference for the quantised TFLite operations the tests use. Fixed-point helpers turn
 * real multipliers into a mantissa and shift and apply them with round-to-nearest steps. The
 * kernels accumulate int32 sums of (code − zero point) products, which requantize scales, offsets
 * and clamps to a fused activation's code range. runModel walks a Model's operators in stored
 * order and reads each operator's quantisation and options from the model. It writes each output
 * into a Run indexed by tensor number, keeps convolution-style sums per operator, and stops once
 * untilTensor is written.
 */
#include "TfliteReference.h"

#include "ConcatReference.h"
#include "TfliteReferenceAdd.h"
#include "TfliteReferenceEdges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tfref {

namespace {

int32_t const kInt32Min = std::numeric_limits<int32_t>::min();
int32_t const kInt32Max = std::numeric_limits<int32_t>::max();

} // namespace

// Returns a·b / 2^31 rounded to nearest. a = 3, b = 2^30 gives 1.5, and the nudge of 2^30 makes it
// 2. Only INT32_MIN squared overflows, so it saturates to INT32_MAX.
int32_t roundingDoublingHighMul(int32_t a, int32_t b)
{
    if (a == kInt32Min && b == kInt32Min)
        return kInt32Max;
    int64_t const ab = static_cast<int64_t>(a) * b;
    int64_t const nudge = ab >= 0 ? (int64_t(1) << 30) : 1 - (int64_t(1) << 30);
    // Division truncates toward zero, which with the nudge rounds half away from zero.
    return static_cast<int32_t>((ab + nudge) / (int64_t(1) << 31));
}

// Computes x / 2^exponent to nearest, ties away from zero, for exponent 0 to 31. x = 5, exponent
// 1: remainder 1 > threshold 0, so 2 + 1 = 3. x = -5: remainder 1, threshold 1, so -3 stays.
int32_t roundingDivideByPot(int32_t x, int exponent)
{
    int32_t const mask = static_cast<int32_t>((int64_t(1) << exponent) - 1);
    int32_t const remainder = x & mask;
    int32_t const threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// Splits a multiplier into mantissa · 2^(shift − 31) with the mantissa in [2^30, 2^31): 0.25 gives
// frexp 0.5 and shift −1, so mantissa 2^30. Zero returns a default FixedMultiplier.
FixedMultiplier quantizeMultiplier(double multiplier)
{
    FixedMultiplier m;
    if (multiplier == 0.0)
        return m;
    double const fraction = std::frexp(multiplier, &m.shift);  // in [0.5, 1)
    int64_t mantissa = std::llround(fraction * double(int64_t(1) << 31));
    // A fraction just below 1 can round up to 2^31, which does not fit in int32; halving it and
    // raising the shift keeps the value.
    if (mantissa == (int64_t(1) << 31)) {
        mantissa /= 2;
        ++m.shift;
    }
    // Multipliers below 2^−32 become zero.
    if (m.shift < -31) {
        m.shift = 0;
        mantissa = 0;
    }
    m.mantissa = static_cast<int32_t>(mantissa);
    return m;
}

// Positive shifts scale x up before the high multiply; negative ones divide the result afterwards.
// Mantissa 2^30, shift −1 (0.25) maps 100 to 50, then 25.
int32_t multiplyByQuantizedMultiplier(int32_t x, FixedMultiplier m)
{
    int const left = m.shift > 0 ? m.shift : 0;
    int const right = m.shift > 0 ? 0 : -m.shift;
    return roundingDivideByPot(roundingDoublingHighMul(x * (int32_t(1) << left), m.mantissa), right);
}

// The scale product is formed in float before widening, unlike channelMultiplier, which works in
// double throughout; the two can differ in the last bits.
double convolutionMultiplier(float inputScale, float weightScale, float outputScale)
{
    double const product = static_cast<double>(inputScale * weightScale);
    return product / static_cast<double>(outputScale);
}

double channelMultiplier(float inputScale, float weightScale, float outputScale)
{
    return double(inputScale) * double(weightScale) / double(outputScale);
}

Range typeRange(bool int8) { return int8 ? Range{-128, 127, true} : Range{0, 255, false}; }

// Intersects the type's codes with the activation's real range mapped to codes: uint8, scale 0.05,
// zero point 10 and RELU6 give [10, 130]. Activations other than NONE, RELU and RELU6 throw.
Range activationRange(int8_t activation, float outputScale, int32_t outputZeroPoint, bool int8)
{
    auto quantize = [&](float real) {
        return outputZeroPoint + static_cast<int32_t>(std::round(real / outputScale));
    };
    Range r = typeRange(int8);
    if (activation == RELU) {
        r.lo = std::max(r.lo, quantize(0.0f));
    } else if (activation == RELU6) {
        r.lo = std::max(r.lo, quantize(0.0f));
        r.hi = std::min(r.hi, quantize(6.0f));
    } else if (activation != NONE) {
        throw std::runtime_error("fused activation " + std::to_string(activation) + " is not in the reference");
    }
    return r;
}

// Output length and leading padding along one axis. SAME gives ceil(in / stride) outputs and half
// the total padding in front, rounded down: in 7, kernel 3, stride 2 gives 4 outputs and padBefore
// 1. VALID counts the window positions that fit, 3 for the same numbers, and leaves padBefore as
// constructed.
Axis axis(int in, int kernel, int stride, int dilation, Padding padding)
{
    int const effective = (kernel - 1) * dilation + 1;
    Axis a;
    if (padding == SAME) {
        a.out = (in + stride - 1) / stride;
        int const total = std::max((a.out - 1) * stride + effective - in, 0);
        a.padBefore = total / 2;
    } else {
        a.out = (in - effective + stride) / stride;
    }
    return a;
}

namespace {

struct Grid {
    Axis y, x;
};

Grid gridOf(Tensor const& in, Window const& win)
{
    return Grid{axis(in.h, win.kernelH, win.strideH, win.dilationH, win.padding),
                axis(in.w, win.kernelW, win.strideW, win.dilationW, win.padding)};
}

// Byte 0xFF reads as −1 for signed weights and 255 otherwise.
int32_t weightAt(std::vector<uint8_t> const& weights, std::size_t k, bool signedWeights)
{
    return signedWeights ? int32_t(int8_t(weights[k])) : int32_t(weights[k]);
}

void checkBias(std::vector<int32_t> const& bias, int channels)
{
    // An empty bias means none; otherwise it needs one value per output channel.
    if (!bias.empty() && static_cast<int>(bias.size()) != channels)
        throw std::runtime_error("bias has " + std::to_string(bias.size()) + " values for " +
                                 std::to_string(channels) + " channels");
}

} // namespace

// Integer convolution into int32 sums laid out by row, column, then output channel. Weights are
// [out][kernelH][kernelW][in]. Each tap adds (code − input zero point) × (weight − weight zero
// point) to the channel's bias.
Accumulators conv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights, int outChannels,
                    int32_t weightZeroPoint, std::vector<int32_t> const& bias, Window const& win,
                    bool signedWeights)
{
    checkBias(bias, outChannels);
    Grid const g = gridOf(in, win);
    Accumulators acc{g.y.out, g.x.out, outChannels, {}};
    acc.values.reserve(static_cast<std::size_t>(acc.h) * acc.w * acc.c);
    for (int oy = 0; oy < acc.h; ++oy)
        for (int ox = 0; ox < acc.w; ++ox)
            for (int o = 0; o < outChannels; ++o) {
                int32_t sum = bias.empty() ? 0 : bias[o];
                for (int ky = 0; ky < win.kernelH; ++ky)
                    for (int kx = 0; kx < win.kernelW; ++kx) {
                        // Input position of this tap: stride step, minus leading padding, plus
                        // dilation offset; it can fall outside the input.
                        int const y = oy * win.strideH - g.y.padBefore + ky * win.dilationH;
                        int const x = ox * win.strideW - g.x.padBefore + kx * win.dilationW;
                        // Padding stands for the zero point: it adds nothing.
                        if (y < 0 || y >= in.h || x < 0 || x >= in.w)
                            continue;
                        for (int i = 0; i < in.c; ++i) {
                            std::size_t const k = ((static_cast<std::size_t>(o) * win.kernelH + ky) * win.kernelW + kx) *
                                                      in.c + i;
                            sum += (in.at(y, x, i) - inZeroPoint) * (weightAt(weights, k, signedWeights) - weightZeroPoint);
                        }
                    }
                acc.values.push_back(sum);
            }
    return acc;
}

// Depthwise form: output channel o reads only input channel o / multiplier (multiplier 2 maps
// channel 5 to 2). Weights are laid out [kernelH][kernelW][in × multiplier].
Accumulators depthwiseConv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights,
                             int multiplier, int32_t weightZeroPoint, std::vector<int32_t> const& bias,
                             Window const& win, bool signedWeights)
{
    int const outChannels = in.c * multiplier;
    checkBias(bias, outChannels);
    Grid const g = gridOf(in, win);
    Accumulators acc{g.y.out, g.x.out, outChannels, {}};
    acc.values.reserve(static_cast<std::size_t>(acc.h) * acc.w * acc.c);
    for (int oy = 0; oy < acc.h; ++oy)
        for (int ox = 0; ox < acc.w; ++ox)
            for (int o = 0; o < outChannels; ++o) {
                int const i = o / multiplier;
                int32_t sum = bias.empty() ? 0 : bias[o];
                for (int ky = 0; ky < win.kernelH; ++ky)
                    for (int kx = 0; kx < win.kernelW; ++kx) {
                        int const y = oy * win.strideH - g.y.padBefore + ky * win.dilationH;
                        int const x = ox * win.strideW - g.x.padBefore + kx * win.dilationW;
                        if (y < 0 || y >= in.h || x < 0 || x >= in.w)
                            continue;
                        std::size_t const k = (static_cast<std::size_t>(ky) * win.kernelW + kx) * outChannels + o;
                        sum += (in.at(y, x, i) - inZeroPoint) * (weightAt(weights, k, signedWeights) - weightZeroPoint);
                    }
                acc.values.push_back(sum);
            }
    return acc;
}

Tensor requantize(Accumulators const& acc, FixedMultiplier m, int32_t outZeroPoint, Range range)
{
    // At least one copy, so a zero-channel tensor still has a multiplier.
    return requantize(acc, std::vector<FixedMultiplier>(static_cast<std::size_t>(std::max(acc.c, 1)), m), outZeroPoint,
                      range);
}

Tensor requantize(Accumulators const& acc, std::vector<FixedMultiplier> const& m, int32_t outZeroPoint, Range range)
{
    // One shared multiplier or one per channel. Values are channel-fastest, so i % size picks the
    // channel: with 3 channels, value 7 uses multiplier 1.
    if (m.size() != 1 && m.size() != static_cast<std::size_t>(std::max(acc.c, 1)))
        throw std::runtime_error(std::to_string(m.size()) + " multipliers for " + std::to_string(acc.c) + " channels");
    Tensor out{1, acc.h, acc.w, acc.c, {}, range.int8};
    out.values.reserve(acc.values.size());
    for (std::size_t i = 0; i < acc.values.size(); ++i) {
        int32_t const q = outZeroPoint + multiplyByQuantizedMultiplier(acc.values[i], m[i % m.size()]);
        // An int8 code keeps its two's-complement byte.
        out.values.push_back(static_cast<uint8_t>(std::clamp(q, range.lo, range.hi)));
    }
    return out;
}

namespace {

// Visits the in-bounds input positions of every pooling window.
template <typename Reduce>
Tensor pool(Tensor const& in, Window const& win, Range range, Reduce reduce)
{
    // Unlike convolution, padded positions are left out of the window rather than counted as zero,
    // so a padded average divides by the in-bounds count only.
    Grid const g = gridOf(in, win);
    Tensor out{1, g.y.out, g.x.out, in.c, {}, in.int8};
    out.values.reserve(static_cast<std::size_t>(out.h) * out.w * out.c);
    for (int oy = 0; oy < out.h; ++oy)
        for (int ox = 0; ox < out.w; ++ox)
            for (int ch = 0; ch < in.c; ++ch) {
                int const y0 = oy * win.strideH - g.y.padBefore, x0 = ox * win.strideW - g.x.padBefore;
                std::vector<int32_t> window;
                for (int y = std::max(y0, 0); y < std::min(y0 + win.kernelH, in.h); ++y)
                    for (int x = std::max(x0, 0); x < std::min(x0 + win.kernelW, in.w); ++x)
                        window.push_back(in.at(y, x, ch));
                // Happens when the padding reaches past the kernel; it throws rather than reduce
                // an empty set.
                if (window.empty())
                    throw std::runtime_error("pooling window outside the input");
                out.values.push_back(static_cast<uint8_t>(std::clamp(reduce(window), range.lo, range.hi)));
            }
    return out;
}

} // namespace

Tensor averagePool(Tensor const& in, Window const& win, Range range)
{
    return pool(in, win, range, [](std::vector<int32_t> const& v) {
        int32_t sum = 0;
        for (int32_t x : v)
            sum += x;
        // Sum 7 over 2 gives (7 + 1) / 2 = 4; sum −7 gives (−7 − 1) / 2 = −4.
        int32_t const count = static_cast<int32_t>(v.size());
        // To nearest, ties away from zero: an int8 mean can be negative.
        return sum >= 0 ? (sum + count / 2) / count : (sum - count / 2) / count;
    });
}

Tensor maxPool(Tensor const& in, Window const& win, Range range)
{
    // pool never passes an empty window, so max_element always points at a value.
    return pool(in, win, range, [](std::vector<int32_t> const& v) { return *std::max_element(v.begin(), v.end()); });
}

// ---- whole models ----

int64_t option(tflw::Operator const& op, int slot, int64_t def)
{
    // First field with the slot wins; an absent slot gives def.
    for (tflw::Field const& f : op.options)
        if (f.slot == slot)
            return f.i;
    return def;
}

Window windowOf(tflw::Model const& model, tflw::Operator const& op)
{
    Window w;
    // Slots 0, 1 and 2 hold padding, stride_w and stride_h in conv, depthwise and pool options
    // alike; a missing stride reads as 0.
    w.padding = static_cast<Padding>(option(op, 0, SAME));
    w.strideW = static_cast<int>(option(op, 1, 0));
    w.strideH = static_cast<int>(option(op, 2, 0));
    if (op.opcode == kConv || op.opcode == kDepthwise) {
        // Depthwise options carry the depth multiplier before the fused activation, so its
        // dilation sits one slot later than in conv options.
        int const dilation = op.opcode == kDepthwise ? 5 : 4;
        w.dilationW = static_cast<int>(option(op, dilation, 1));
        w.dilationH = static_cast<int>(option(op, dilation + 1, 1));
        auto const& ws = model.tensors.at(static_cast<std::size_t>(op.inputs.at(1))).shape;
        // Kernel size comes from the weights' dims 1 and 2, height and width in both layouts.
        w.kernelH = ws.at(1);
        w.kernelW = ws.at(2);
    } else {
        // Pools store filter width at slot 3 and height at slot 4.
        w.kernelW = static_cast<int>(option(op, 3, 0));
        w.kernelH = static_cast<int>(option(op, 4, 0));
    }
    return w;
}

int8_t fusedActivationOf(tflw::Operator const& op)
{
    // Slot of the fused activation by opcode. Any opcode not named falls to slot 5, the pool
    // options' slot, and a missing field means NONE.
    int const slot = op.opcode == kConv ? 3 : op.opcode == kDepthwise ? 4 : op.opcode == kAdd || op.opcode == kFullyConnected ? 0 : 5;
    return static_cast<int8_t>(option(op, slot, NONE));
}

namespace {

struct Quant {
    float scale;
    int32_t zeroPoint;
};

Quant quantOf(tflw::Tensor const& t)
{
    // Feature maps need exactly one scale and one zero point.
    if (t.quant.scale.size() != 1 || t.quant.zeroPoint.size() != 1)
        throw std::runtime_error("tensor " + t.name + " is not quantised per tensor");
    return Quant{t.quant.scale[0], static_cast<int32_t>(t.quant.zeroPoint[0])};
}

// Weights: one scale, or one per output channel sharing one zero point.
int32_t weightZeroPointOf(tflw::Tensor const& t)
{
    // Scales must be present with one zero point each, and every zero point must equal the first,
    // which is returned.
    if (t.quant.scale.empty() || t.quant.zeroPoint.size() != t.quant.scale.size())
        throw std::runtime_error("weights " + t.name + " are not quantised");
    for (int64_t zp : t.quant.zeroPoint)
        if (zp != t.quant.zeroPoint[0])
            throw std::runtime_error("weights " + t.name + " have different zero points per channel");
    return static_cast<int32_t>(t.quant.zeroPoint[0]);
}

bool isInt8(tflw::Tensor const& t) { return t.type == tflw::INT8; }

std::vector<FixedMultiplier> fixedMultipliers(std::vector<double> const& m)
{
    std::vector<FixedMultiplier> f;
    for (double x : m)
        f.push_back(quantizeMultiplier(x));
    return f;
}

std::vector<int32_t> int32Data(tflw::Tensor const& t)
{
    // Reinterprets bytes in host order; a trailing partial value is dropped, so 10 bytes give 2
    // values.
    std::vector<int32_t> v(t.data.size() / sizeof(int32_t));
    std::memcpy(v.data(), t.data.data(), v.size() * sizeof(int32_t));
    return v;
}

Tensor shaped(std::vector<int32_t> const& s, std::vector<uint8_t> values, bool int8)
{
    Tensor t;
    t.int8 = int8;
    // A 4-D shape maps to n, h, w, c; any other rank stores the values flat as channels, e.g. [1,
    // 10] gives c = 10.
    if (s.size() == 4) {
        t.n = s[0];
        t.h = s[1];
        t.w = s[2];
        t.c = s[3];
    } else {
        t.c = static_cast<int>(values.size());
    }
    t.values = std::move(values);
    return t;
}

// PAD of a 4-D tensor with [4, 2] paddings (before, after per axis): the new
// positions hold the zero point, real value 0.
Tensor pad(Tensor const& in, std::vector<int32_t> const& p, int32_t zeroPoint)
{
    // Paddings run (before, after) per axis in N, H, W, C order; the batch axis must be unpadded.
    if (p.size() != 8 || p[0] != 0 || p[1] != 0)
        throw std::runtime_error("the reference pads 4-D tensors along H, W and C only");
    Tensor out{1, in.h + p[2] + p[3], in.w + p[4] + p[5], in.c + p[6] + p[7], {}, in.int8};
    // Filled with the zero point first, then the input is copied at its offset; for int8 the cast
    // keeps the two's-complement byte.
    out.values.assign(static_cast<std::size_t>(out.h) * out.w * out.c, static_cast<uint8_t>(zeroPoint));
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            for (int ch = 0; ch < in.c; ++ch)
                out.values[(static_cast<std::size_t>(y + p[2]) * out.w + x + p[4]) * out.c + ch + p[6]] =
                    in.values[(static_cast<std::size_t>(y) * in.w + x) * in.c + ch];
    return out;
}

} // namespace

// Real multipliers input scale × weight scale / output scale. Per-tensor weights give one.
// Otherwise there is one per channel along axis 3 for depthwise weights and axis 0 otherwise, with
// as many scales as that dimension.
std::vector<double> outputMultipliers(tflw::Model const& model, tflw::Operator const& op)
{
    auto tensorAt = [&](int32_t i) -> tflw::Tensor const& { return model.tensors.at(static_cast<std::size_t>(i)); };
    float const si = quantOf(tensorAt(op.inputs.at(0))).scale, so = quantOf(tensorAt(op.outputs.at(0))).scale;
    tflw::Tensor const& w = tensorAt(op.inputs.at(1));
    // Called only for its checks; the zero point is not needed here.
    weightZeroPointOf(w);
    if (w.quant.scale.size() == 1)
        return {convolutionMultiplier(si, w.quant.scale[0], so)};
    int const axis = op.opcode == kDepthwise ? 3 : 0;
    if (w.quant.axis != axis || w.shape.at(static_cast<std::size_t>(axis)) != int32_t(w.quant.scale.size()))
        throw std::runtime_error("weights " + w.name + ": per-channel scales must run along axis " +
                                 std::to_string(axis));
    std::vector<double> m;
    for (float sw : w.quant.scale)
        m.push_back(channelMultiplier(si, sw, so));
    return m;
}

Run runModel(tflw::Model const& model, std::vector<uint8_t> const& input, int32_t untilTensor)
{
    return runModel(model, std::vector<std::vector<uint8_t>>{input}, untilTensor);
}

// Model inputs are placed first, then operators run in stored order, so each must read only model
// inputs or outputs of earlier operators. Constants are read from the model, not from run.tensors.
// The run stops right after the operator that writes untilTensor; if none does, every operator
// runs.
Run runModel(tflw::Model const& model, std::vector<std::vector<uint8_t>> const& inputs, int32_t untilTensor)
{
    Run run;
    run.tensors.resize(model.tensors.size());
    run.accumulators.resize(model.operators.size());
    if (model.inputs.size() != inputs.size())
        throw std::runtime_error("the model has " + std::to_string(model.inputs.size()) + " inputs, " +
                                 std::to_string(inputs.size()) + " given");
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        auto const& inTensor = model.tensors.at(static_cast<std::size_t>(model.inputs[k]));
        run.tensors[static_cast<std::size_t>(model.inputs[k])] = shaped(inTensor.shape, inputs[k], isInt8(inTensor));
    }

    for (std::size_t k = 0; k < model.operators.size(); ++k) {
        tflw::Operator const& op = model.operators[k];
        // Operators handled by runEdgeOperator skip the dispatch below but still honour
        // untilTensor.
        if (runEdgeOperator(model, op, run.tensors)) {
            if (std::find(op.outputs.begin(), op.outputs.end(), untilTensor) != op.outputs.end())
                break;
            continue;
        }
        auto tensorAt = [&](int32_t i) -> tflw::Tensor const& { return model.tensors.at(static_cast<std::size_t>(i)); };
        int32_t const out = op.outputs.at(0);
        Tensor const& in = run.tensors.at(static_cast<std::size_t>(op.inputs.at(0)));
        Quant const qi = quantOf(tensorAt(op.inputs[0]));
        Quant const qo = quantOf(tensorAt(out));
        bool const int8 = isInt8(tensorAt(out));
        // Input and output types must agree, so one int8 flag covers the whole operator.
        if (isInt8(tensorAt(op.inputs[0])) != int8)
            throw std::runtime_error("operator " + std::to_string(k) + " mixes uint8 and int8 feature maps");
        Range const clamp = activationRange(fusedActivationOf(op), qo.scale, qo.zeroPoint, int8);
        Tensor result;
        switch (op.opcode) {
        case kConv:
        case kDepthwise: {
            tflw::Tensor const& w = tensorAt(op.inputs.at(1));
            int32_t const wzp = weightZeroPointOf(w);
            std::vector<int32_t> const bias =
                op.inputs.size() > 2 && op.inputs[2] >= 0 ? int32Data(tensorAt(op.inputs[2])) : std::vector<int32_t>();
            Window const win = windowOf(model, op);
            Accumulators& acc = run.accumulators[k];
            // Conv takes its output channels from weights dim 0. Depthwise takes its multiplier as
            // weights dim 3 over input channels, e.g. 16 over 8 gives 2.
            if (op.opcode == kConv)
                acc = conv2d(in, qi.zeroPoint, w.data, w.shape.at(0), wzp, bias, win, isInt8(w));
            else
                acc = depthwiseConv2d(in, qi.zeroPoint, w.data, w.shape.at(3) / in.c, wzp, bias, win, isInt8(w));
            result = requantize(acc, fixedMultipliers(outputMultipliers(model, op)), qo.zeroPoint, clamp);
            break;
        }
        case kAveragePool:
        case kMaxPool: {
            Window const win = windowOf(model, op);
            result = op.opcode == kAveragePool ? averagePool(in, win, clamp) : maxPool(in, win, clamp);
            break;
        }
        case kReshape:
            // Bytes are kept; only the declared output shape changes.
            result = shaped(tensorAt(out).shape, in.values, int8);
            break;
        case kPad:
            // Paddings come from the constant second input.
            result = pad(in, int32Data(tensorAt(op.inputs.at(1))), qo.zeroPoint);
            break;
        case kAdd: {
            Quant const q2 = quantOf(tensorAt(op.inputs.at(1)));
            Tensor const& b = run.tensors.at(static_cast<std::size_t>(op.inputs[1]));
            // Operand order follows the operator's inputs, matching the multipliers built from the
            // same order.
            result = add(in, qi.zeroPoint, b, q2.zeroPoint, addMultipliers(qi.scale, q2.scale, qo.scale), qo.zeroPoint,
                         clamp);
            break;
        }
        case kFullyConnected: {
            tflw::Tensor const& w = tensorAt(op.inputs.at(1));
            std::vector<int32_t> const bias =
                op.inputs.size() > 2 && op.inputs[2] >= 0 ? int32Data(tensorAt(op.inputs[2])) : std::vector<int32_t>();
            Accumulators& acc = run.accumulators[k];
            acc = fullyConnected(in, qi.zeroPoint, w.data, w.shape.at(0), weightZeroPointOf(w), bias, isInt8(w));
            // Requantized values take the output's declared shape, e.g. [1, outputs].
            result = shaped(tensorAt(out).shape,
                            requantize(acc, fixedMultipliers(outputMultipliers(model, op)), qo.zeroPoint, clamp).values,
                            int8);
            break;
        }
        case kConcatenation:
            result = concatenation(model, op, run.tensors);
            break;
        case kRelu:
        case kRelu6: {
            // The runtime rescales x − zp_in by s_in / s_out and clamps to the activation's range.
            Accumulators acc{in.h, in.w, in.c, {}};
            for (std::size_t i = 0; i < in.values.size(); ++i)
                acc.values.push_back(in.value(i) - qi.zeroPoint);
            // s_in = 0.1 and s_out = 0.05 double each difference: code 9 with input zero point 5
            // becomes 8 plus the output zero point, then clamped.
            FixedMultiplier const m = quantizeMultiplier(double(qi.scale) / double(qo.scale));
            result = requantize(acc, m, qo.zeroPoint,
                                activationRange(op.opcode == kRelu ? RELU : RELU6, qo.scale, qo.zeroPoint, int8));
            break;
        }
        default:
            throw std::runtime_error("operator " + std::to_string(k) + " (opcode " + std::to_string(op.opcode) +
                                     ") is not in the reference");
        }
        // Set from the output tensor after every case, overriding whatever flag the kernel copied
        // from its input.
        result.int8 = int8;
        run.tensors[static_cast<std::size_t>(out)] = std::move(result);
        // Only the operator writing untilTensor ends the run.
        if (out == untilTensor)
            break;
    }
    return run;
}

} // namespace tfref
