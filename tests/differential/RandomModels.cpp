/*
 * Builds small random quantised TFLite models together with the codes a reference implementation
 * expects from them, one operator at a time. ChainBuilder keeps the model under construction plus
 * the current tensor's index, reference values, scale and zero point; each layer method computes
 * the new values with the reference kernels, adds the layer's tensors and operator, and then moves
 * that current state forward. finish makes the current tensor the model output. randomModel drives
 * the builder from one seeded generator, so every choice, and the order of the calls that draw
 * from it, decides the model.
 */
#include "RandomModels.h"
#include "TfliteReferenceEdges.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tfref {

namespace {

// Options-type tags written into each operator next to its numbered option fields.
enum Tag : uint8_t { kConvOptions = 1, kDepthwiseOptions = 2, kPoolOptions = 5, kReducerOptions = 27, kSplitOptions = 35 };

// Both bounds are inclusive.
int uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
double uniformReal(std::mt19937& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
double logUniform(std::mt19937& rng, double lo, double hi) { return std::exp(uniformReal(rng, std::log(lo), std::log(hi))); }

// Any value other than RELU or RELU6 prints as NONE.
char const* activationName(int8_t a) { return a == RELU ? "RELU" : a == RELU6 ? "RELU6" : "NONE"; }

// Gives text such as "3x3 stride 1,2 dilation 1,1 SAME" for the description lines.
std::string windowText(Window const& w)
{
    std::ostringstream os;
    os << w.kernelH << "x" << w.kernelW << " stride " << w.strideH << "," << w.strideW << " dilation "
       << w.dilationH << "," << w.dilationW << " "
       << (w.padding == SAME ? "SAME" : "VALID");
    return os.str();
}


} // namespace

// The input's scale, zero point and codes all come from the builder's own generator, drawn in this
// order.
ChainBuilder::ChainBuilder(uint32_t seed, int h, int w, int c, bool int8) : _rng(seed), _int8(int8)
{
    _scale = static_cast<float>(logUniform(_rng, 0.005, 0.1));
    _zp = uniform(_rng, codes().lo, codes().hi);
    _tensor = _m.add(tflw::activation("input", {1, h, w, c}, _scale, _zp, _int8 ? tflw::INT8 : tflw::UINT8));
    _m.inputs = {_tensor};
    _cur = Tensor{1, h, w, c, {}, _int8};
    // Codes are stored NHWC; int8 codes go through the uint8 cast, so they are kept as their
    // two's-complement bytes.
    for (int i = 0; i < h * w * c; ++i)
        _cur.values.push_back(static_cast<uint8_t>(uniform(_rng, codes().lo, codes().hi)));
    // Keeps the input codes before any layer replaces _cur.
    _input = _cur.values;
    std::ostringstream os;
    os << (_int8 ? "int8 " : "") << "input [1," << h << "," << w << "," << c << "] scale " << _scale << " zp " << _zp
       << "\n";
    _description = os.str();
}

// Named after the index of the operator about to be pushed, so each layer's output gets a distinct
// name.
int32_t ChainBuilder::addOutput(std::vector<int32_t> shape, float scale, int32_t zp)
{
    return _m.add(tflw::activation("layer" + std::to_string(_m.operators.size()), std::move(shape), scale, zp,
                                   _int8 ? tflw::INT8 : tflw::UINT8));
}

// Draws each weight uniformly in zp ± r, with r the truncated spread; zp 128 and spread 10.7 give
// 118 to 138. For int8, zp is 0 and negative draws wrap to their byte.
std::vector<uint8_t> ChainBuilder::randomWeights(std::size_t count, int32_t zp, double spread)
{
    int const r = static_cast<int>(spread);
    std::vector<uint8_t> w(count);
    for (auto& v : w)
        v = static_cast<uint8_t>(zp + uniform(_rng, -r, r));
    return w;
}

// The spread is capped at 1e6 before truncation, so the bounds fit in an int.
std::vector<int32_t> ChainBuilder::randomBias(std::size_t count, double spread)
{
    int const r = static_cast<int>(std::min(spread, 1e6));
    std::vector<int32_t> b(count);
    for (auto& v : b)
        v = uniform(_rng, -r, r);
    return b;
}

// The output quantisation is chosen from the accumulators this layer really produces. For example,
// a span of 1000 gives a multiplier of 0.12 to 0.32, putting 120 to 320 output codes across the
// whole spread. The option fields are written by the caller; this step fills in the outputs and
// the quantisation, pushes the operator and replaces the current state.
void ChainBuilder::requantizeInto(tflw::Operator op, int32_t weights, Accumulators const& acc, int8_t activation)
{
    auto const [lo, hi] = std::minmax_element(acc.values.begin(), acc.values.end());
    // At least 1, so equal accumulators cannot cause a division by zero; a span of 1 then reaches
    // the 4.0 cap.
    double const span = std::max<double>(double(*hi) - double(*lo), 1.0);
    // Multipliers far below 2^-8 lose the NPU's slope precision; keep them sane.
    double const multiplier = std::clamp(uniformReal(_rng, 120, 320) / span, 1.0 / 2048, 4.0);
    // Per-channel weights: each channel's own spread onto roughly a byte, so
    // the channels' multipliers differ by up to a few powers of two.
    std::vector<double> channelMultipliers(static_cast<std::size_t>(acc.c), multiplier);
    // The lowest requantised value, which sets the zero point below so that it lands near the
    // bottom code.
    double lowest = double(*lo) * multiplier;
    // Channel c's accumulators sit at c, c + C, c + 2C and so on, because the values are NHWC. cLo
    // and cHi start at 0, so each channel's range includes zero and lowest never goes above 0.
    if (_int8) {
        lowest = 0;
        for (int c = 0; c < acc.c; ++c) {
            double cLo = 0, cHi = 0;
            for (std::size_t i = std::size_t(c); i < acc.values.size(); i += std::size_t(acc.c)) {
                cLo = std::min(cLo, double(acc.values[i]));
                cHi = std::max(cHi, double(acc.values[i]));
            }
            // For example, a channel spanning -50 to 400 gets 120/450 to 320/450, about 0.27 to
            // 0.71.
            double const m = std::clamp(uniformReal(_rng, 120, 320) / std::max(cHi - cLo, 1.0), 1.0 / 2048, 4.0);
            channelMultipliers[std::size_t(c)] = m;
            lowest = std::min(lowest, cLo * m);
        }
    }
    // Converters give clamped outputs zero point 0 and RELU6 a scale of at
    // most 6/255, where the clamp is the byte range itself; a third of the
    // clamped outputs get any range instead, which the compiler must apply or
    // refuse.
    bool const converterRange = activation != NONE && (_converterRangesOnly || uniform(_rng, 0, 2) != 0);
    // With a converter-style range, RELU6 gets a scale from 6/400 to 6/255; every other case gets
    // a scale from 0.01 to 0.5.
    float const outScale = static_cast<float>(converterRange && activation == RELU6 ? 6.0 / uniformReal(_rng, 255, 400)
                                                                                    : logUniform(_rng, 0.01, 0.5));
    // Without a converter range, the zero point is -lowest shifted to the bottom code, give or
    // take 20; lowest -40 with uint8 codes gives about 40 ± 20, clamped to the code range.
    int32_t const outZp =
        converterRange ? codes().lo
                       : std::clamp(static_cast<int32_t>(std::lround(-lowest)) + codes().lo + uniform(_rng, -20, 20),
                                    codes().lo, codes().hi);

    // Only the multiplier matters to the integers, so the weight scale is what gives it.
    float const weightScale = static_cast<float>(multiplier * outScale / _scale);
    // The weight and bias tensors were already added by the caller, so they are edited in place by
    // index.
    tflw::Tensor& w = _m.tensors[static_cast<std::size_t>(weights)];
    // Input 2 is the bias; its scale is always input scale × weight scale with zero point 0.
    tflw::Tensor& b = _m.tensors[static_cast<std::size_t>(op.inputs[2])];
    b.quantised = true;
    std::vector<FixedMultiplier> fixed;
    // int8 weights are symmetric with one scale per output channel; axis 3 matches depthwise
    // weights shaped [1,kh,kw,C], and axis 0 matches convolution weights shaped [out,kh,kw,in].
    if (_int8) {
        w.quant.scale.clear();
        b.quant.scale.clear();
        for (double m : channelMultipliers) {
            float const ws = static_cast<float>(m * outScale / _scale);
            w.quant.scale.push_back(ws);
            b.quant.scale.push_back(_scale * ws);
            // Each channel's fixed-point multiplier comes from the float scales, which are what
            // the model stores.
            fixed.push_back(quantizeMultiplier(channelMultiplier(_scale, ws, outScale)));
        }
        w.quant.zeroPoint.assign(w.quant.scale.size(), 0);
        b.quant.zeroPoint.assign(b.quant.scale.size(), 0);
        w.quant.axis = op.opcode == kDepthwise ? 3 : 0;
    } else {
        w.quant.scale = {weightScale};
        b.quant.scale = {_scale * weightScale};
        b.quant.zeroPoint = {0};
        fixed.push_back(quantizeMultiplier(convolutionMultiplier(_scale, weightScale, outScale)));
    }

    int32_t const out = addOutput({1, acc.h, acc.w, acc.c}, outScale, outZp);
    op.outputs = {out};
    _m.operators.push_back(op);
    // A single uint8 multiplier is repeated so that requantize gets one per channel.
    if (fixed.size() == 1)
        fixed.assign(static_cast<std::size_t>(acc.c), fixed[0]);
    // Adds the output zero point and clamps to the activation's code range, then moves the current
    // tensor and quantisation to this layer.
    _cur = requantize(acc, fixed, outZp, activationRange(activation, outScale, outZp, _int8));
    _tensor = out;
    _scale = outScale;
    _zp = outZp;
}

// The spread is divided by the square root of the window so the accumulators grow about the same
// for any window size. For example, spread 100 over a 3x3 kernel on 4 channels (window 36) gives r
// ≈ 16.7, and a bias spread of 16.7 × 60 × 6 ≈ 6000.
void ChainBuilder::convolution(int outChannels, Window const& win, int8_t activation, double spread)
{
    int const window = win.kernelH * win.kernelW * _cur.c;
    double const r = std::clamp(spread / std::sqrt(double(window)), 1.0, 127.0);
    // A uint8 zero point is drawn from r to 255 - r, so zp ± r stays inside a byte.
    int32_t const wzp = _int8 ? 0 : uniform(_rng, static_cast<int>(r), 255 - static_cast<int>(r));
    std::vector<uint8_t> const weights =
        randomWeights(static_cast<std::size_t>(outChannels) * window, wzp, r);
    std::vector<int32_t> const bias = randomBias(static_cast<std::size_t>(outChannels), r * 60 * std::sqrt(double(window)));
    // The expected accumulators come from the current codes and zero point before the new tensors
    // are added.
    Accumulators const acc = conv2d(_cur, _zp, weights, outChannels, wzp, bias, win, _int8);

    // The scale of 1.0 is overwritten in requantizeInto once the output scale is chosen.
    tflw::Tensor w = tflw::activation("w" + std::to_string(_m.operators.size()),
                                      {outChannels, win.kernelH, win.kernelW, _cur.c}, 1.0f, wzp,
                                      _int8 ? tflw::INT8 : tflw::UINT8);
    w.data = weights;
    int32_t const wi = _m.add(w);
    tflw::Tensor b = tflw::int32Values("b" + std::to_string(_m.operators.size()), {outChannels}, bias);
    int32_t const bi = _m.add(b);
    // The outputs are left empty; requantizeInto sets them. The option fields list width before
    // height.
    tflw::Operator op{kConv, "", {_tensor, wi, bi}, {}, kConvOptions,
                      {tflw::i8(0, win.padding), tflw::i32(1, win.strideW), tflw::i32(2, win.strideH),
                       tflw::i8(3, activation), tflw::i32(4, win.dilationW), tflw::i32(5, win.dilationH)}};
    std::ostringstream os;
    os << "CONV_2D " << windowText(win) << " -> " << outChannels << " channels " << activationName(activation);
    // The description is written in two halves because the output extents are only known once
    // requantizeInto has updated _cur.
    requantizeInto(op, wi, acc, activation);
    os << " -> [" << _cur.h << "," << _cur.w << "," << _cur.c << "]\n";
    _description += os.str();
}

void ChainBuilder::depthwise(Window const& win, int8_t activation, double spread)
{
    // Each output channel reads only its own input channel, so the window has no channel factor.
    int const window = win.kernelH * win.kernelW;
    double const r = std::clamp(spread / std::sqrt(double(window)), 1.0, 127.0);
    int32_t const wzp = _int8 ? 0 : uniform(_rng, static_cast<int>(r), 255 - static_cast<int>(r));
    int const C = _cur.c;
    std::vector<uint8_t> const weights = randomWeights(static_cast<std::size_t>(window) * C, wzp, r);
    std::vector<int32_t> const bias = randomBias(static_cast<std::size_t>(C), r * 60 * std::sqrt(double(window)));
    // The 1 is the depth multiplier; the weights hold one kh×kw filter per channel.
    Accumulators const acc = depthwiseConv2d(_cur, _zp, weights, 1, wzp, bias, win, _int8);

    tflw::Tensor w = tflw::activation("w" + std::to_string(_m.operators.size()), {1, win.kernelH, win.kernelW, C},
                                      1.0f, wzp, _int8 ? tflw::INT8 : tflw::UINT8);
    w.data = weights;
    int32_t const wi = _m.add(w);
    int32_t const bi = _m.add(tflw::int32Values("b" + std::to_string(_m.operators.size()), {C}, bias));
    // Field 3 carries the depth multiplier of 1.
    tflw::Operator op{kDepthwise, "", {_tensor, wi, bi}, {}, kDepthwiseOptions,
                      {tflw::i8(0, win.padding), tflw::i32(1, win.strideW), tflw::i32(2, win.strideH), tflw::i32(3, 1),
                       tflw::i8(4, activation), tflw::i32(5, win.dilationW), tflw::i32(6, win.dilationH)}};
    std::ostringstream os;
    os << "DEPTHWISE_CONV_2D " << windowText(win) << " " << activationName(activation);
    requantizeInto(op, wi, acc, activation);
    os << " -> [" << _cur.h << "," << _cur.w << "," << _cur.c << "]\n";
    _description += os.str();
}

// Pools keep the input's scale and zero point and only clamp to the activation range in those
// codes, so no requantisation is needed.
void ChainBuilder::pool(bool average, Window const& win, int8_t activation)
{
    Range const r = activationRange(activation, _scale, _zp, _int8);
    _cur = average ? averagePool(_cur, win, r) : maxPool(_cur, win, r);
    int32_t const out = addOutput({1, _cur.h, _cur.w, _cur.c}, _scale, _zp);
    _m.operators.push_back(tflw::Operator{average ? kAveragePool : kMaxPool, "", {_tensor}, {out}, kPoolOptions,
                                          {tflw::i8(0, win.padding), tflw::i32(1, win.strideW),
                                           tflw::i32(2, win.strideH), tflw::i32(3, win.kernelW),
                                           tflw::i32(4, win.kernelH), tflw::i8(5, activation)}});
    _tensor = out;
    std::ostringstream os;
    os << (average ? "AVERAGE_POOL_2D " : "MAX_POOL_2D ") << windowText(win) << " " << activationName(activation)
       << " -> [" << _cur.h << "," << _cur.w << "," << _cur.c << "]\n";
    _description += os.str();
}

// Only the shape changes, so the values keep their order and the current tensor becomes 1x1x1xn.
void ChainBuilder::flatten()
{
    int32_t const n = static_cast<int32_t>(_cur.values.size());
    int32_t const shape = _m.add(tflw::int32Values("shape", {2}, {1, n}));
    int32_t const out = addOutput({1, n}, _scale, _zp);
    _m.operators.push_back(tflw::Operator{kReshape, "", {_tensor, shape}, {out}, 0, {}});
    _tensor = out;
    _cur = Tensor{1, 1, 1, n, _cur.values, _int8};
    _description += "RESHAPE -> [1," + std::to_string(n) + "]\n";
}

// Centres the current values in the code range. For example, uint8 values 50 to 150 with zero
// point 80 and m = 1 give 127.5 - 20, rounded to 108 (±10), which moves the middle value 100 to
// code 128.
std::pair<float, int32_t> ChainBuilder::nearbyQuantisation()
{
    double const m = uniformReal(_rng, 0.5, 1.25);  // s_in / s_out
    // Starts inverted so the loop narrows it; with no values, the middle falls at the code middle.
    int32_t vLo = codes().hi, vHi = codes().lo;
    for (std::size_t i = 0; i < _cur.values.size(); ++i) {
        vLo = std::min(vLo, _cur.value(i));
        vHi = std::max(vHi, _cur.value(i));
    }
    double const middle = (vLo + vHi) / 2.0;
    double const codesMiddle = (codes().lo + codes().hi) / 2.0;
    int32_t const zp = std::clamp(static_cast<int32_t>(std::lround(codesMiddle - (middle - _zp) * m)) + uniform(_rng, -10, 10),
                                  codes().lo, codes().hi);
    // Dividing by m makes m = 0.5 double the scale.
    return {static_cast<float>(_scale / m), zp};
}

// Axes 1 and 2 are height and width in NHWC.
void ChainBuilder::mean(bool keepDims, bool requantise)
{
    auto const [scale, zp] = requantise ? nearbyQuantisation() : std::make_pair(_scale, _zp);
    int32_t const axes = _m.add(tflw::int32Values("axes" + std::to_string(_m.operators.size()), {2}, {1, 2}));
    std::vector<int32_t> const shape = keepDims ? std::vector<int32_t>{1, 1, 1, _cur.c} : std::vector<int32_t>{1, _cur.c};
    int32_t const out = _m.add(tflw::activation("layer" + std::to_string(_m.operators.size()), shape, scale, zp,
                                                _int8 ? tflw::INT8 : tflw::UINT8));
    _m.operators.push_back(
        tflw::Operator{kMean, "", {_tensor, axes}, {out}, kReducerOptions, {tflw::i8(0, keepDims ? 1 : 0)}});
    std::ostringstream os;
    os << "MEAN over " << _cur.h << "x" << _cur.w << (keepDims ? " keep_dims" : " to [1,C]");
    if (requantise)
        os << " into scale " << scale << " zp " << zp;
    // Reads the old quantisation, so it must run before _scale and _zp are replaced below.
    _cur = meanHeightWidth(_cur, Codes{_scale, _zp, _int8}, Codes{scale, zp, _int8});
    _cur.int8 = _int8;
    _tensor = out;
    _scale = scale;
    _zp = zp;
    os << " -> [" << _cur.h << "," << _cur.w << "," << _cur.c << "]\n";
    _description += os.str();
}

// A scalar axis of 3 splits along channels. Every part keeps the input quantisation, and parts
// must divide the channels (randomModel only passes divisors).
void ChainBuilder::split(int parts, int keep)
{
    int32_t const axis = _m.add(tflw::int32Values("split_axis" + std::to_string(_m.operators.size()), {}, {3}));
    std::vector<int32_t> outs;
    std::string const base = "layer" + std::to_string(_m.operators.size());
    for (int k = 0; k < parts; ++k)
        outs.push_back(_m.add(tflw::activation(base + "_part" + std::to_string(k), {1, _cur.h, _cur.w, _cur.c / parts},
                                               _scale, _zp, _int8 ? tflw::INT8 : tflw::UINT8)));
    // SPLIT takes the axis tensor first, then the data.
    _m.operators.push_back(tflw::Operator{kSplit, "", {axis, _tensor}, outs, kSplitOptions, {tflw::i32(0, parts)}});
    // Only the kept part's values are tracked from here on.
    _cur = splitChannels(_cur, parts)[static_cast<std::size_t>(keep)];
    _cur.int8 = _int8;
    _tensor = outs[static_cast<std::size_t>(keep)];
    std::ostringstream os;
    os << "SPLIT into " << parts << ", part " << keep << " continues -> [" << _cur.h << "," << _cur.w << "," << _cur.c
       << "]\n";
    _description += os.str();
}

// Keeps the current type.
void ChainBuilder::quantize()
{
    auto const [scale, zp] = nearbyQuantisation();
    quantize(scale, zp, _int8);
}

void ChainBuilder::quantize(float scale, int32_t zp, bool int8)
{
    // The source quantisation is captured before _int8 changes, because addOutput gives the output
    // the new type.
    Codes const from{_scale, _zp, _int8};
    _int8 = int8;
    int32_t const out = addOutput({1, _cur.h, _cur.w, _cur.c}, scale, zp);
    _m.operators.push_back(tflw::Operator{kQuantize, "", {_tensor}, {out}, 0, {}});
    _cur = requantizeCodes(_cur, from, Codes{scale, zp, int8});
    _cur.int8 = int8;
    _tensor = out;
    std::ostringstream os;
    // Prints the old scale and zero point, which are only overwritten after this.
    os << "QUANTIZE from scale " << _scale << " zp " << _zp << " into " << (int8 ? "int8" : "uint8") << " scale "
       << scale << " zp " << zp << "\n";
    _scale = scale;
    _zp = zp;
    _description += os.str();
}

// Only the quantisation changes, so the same codes now stand for other real values. Layers read
// _scale and _zp, so this must come before the first operator.
void ChainBuilder::inputQuantisation(float scale, int32_t zp)
{
    tflw::Tensor& t = _m.tensors[static_cast<std::size_t>(_m.inputs.at(0))];
    t.quant.scale = {scale};
    t.quant.zeroPoint = {zp};
    _scale = scale;
    _zp = zp;
    _description += "input requantised: scale " + std::to_string(scale) + " zp " + std::to_string(zp) + "\n";
}

ModelWithInput ChainBuilder::finish()
{
    // The last current tensor becomes the model's only output.
    _m.outputs = {_tensor};
    return ModelWithInput{_m, _input, _description};
}

namespace {

// A window that fits the current extents: VALID needs the (dilated) kernel
// inside them. `dilated` allows a dilation of 2 (convolutions only).
Window randomWindow(std::mt19937& rng, int h, int w, int maxKernel, bool dilated = false)
{
    // Retries until a VALID window's dilated kernel fits the extents. SAME windows are accepted at
    // once, and a 1x1 kernel always fits, so the loop ends. For example, kernel 3 with dilation 2
    // spans 5 and needs h and w of at least 5.
    for (;;) {
        Window win;
        win.padding = uniform(rng, 0, 1) == 0 ? SAME : VALID;
        win.kernelH = uniform(rng, 1, maxKernel);
        win.kernelW = uniform(rng, 1, maxKernel);
        win.strideH = uniform(rng, 1, 3);
        win.strideW = uniform(rng, 1, 3);
        // Dilation is set only for convolutions, and then one time in four.
        if (dilated && uniform(rng, 0, 3) == 0) {
            win.dilationH = uniform(rng, 1, 2);
            win.dilationW = uniform(rng, 1, 2);
        }
        int const kh = (win.kernelH - 1) * win.dilationH + 1, kw = (win.kernelW - 1) * win.dilationW + 1;
        if (win.padding == VALID) {
            if (kh <= h && kw <= w)
                return win;
            continue;
        }
        return win;
    }
}

// Each activation is equally likely.
int8_t randomActivation(std::mt19937& rng)
{
    int8_t const choices[] = {NONE, RELU, RELU6};
    return choices[uniform(rng, 0, 2)];
}

} // namespace

ModelWithInput randomModel(uint32_t seed, bool int8)
{
    std::mt19937 rng(seed);
    // A derived seed gives the builder a stream separate from the one picking layers; the input is
    // 1 to 16 pixels high and wide, with 1 to 8 channels.
    ChainBuilder b(seed * 2654435761u + 1, uniform(rng, 1, 16), uniform(rng, 1, 16), uniform(rng, 1, 8), int8);
    int const layers = uniform(rng, 1, 4);
    bool ended = false;  // by a MEAN to [1, C]
    for (int i = 0; i < layers && !ended; ++i) {
        // int8 chains also take MEAN, SPLIT and a mid-graph QUANTIZE.
        int const kind = uniform(rng, 0, int8 ? 13 : 9);
        if (kind == 10) {
            // keep_dims is kept two times in three, and requantisation happens half the time.
            bool const keepDims = uniform(rng, 0, 2) != 0;
            b.mean(keepDims, uniform(rng, 0, 1) == 0);
            ended = !keepDims;
        } else if (kind == 11 || kind == 12) {
            // Lists the divisors from 2 up, so 6 channels give 2, 3 and 6. A single channel has
            // none, so a QUANTIZE takes the layer's place.
            std::vector<int> divisors;
            for (int d = 2; d <= b.channels(); ++d)
                if (b.channels() % d == 0)
                    divisors.push_back(d);
            if (divisors.empty()) {
                b.quantize();
                continue;
            }
            int const parts = divisors[std::size_t(uniform(rng, 0, int(divisors.size()) - 1))];
            b.split(parts, uniform(rng, 0, parts - 1));
        } else if (kind == 13) {
            b.quantize();
        } else if (kind < 4) {
            // 1 to 8 output channels, kernels up to 5 with possible dilation, and a spread of 30
            // to 200.
            b.convolution(uniform(rng, 1, 8), randomWindow(rng, b.height(), b.width(), 5, true),
                          randomActivation(rng),
                          uniformReal(rng, 30, 200));
        } else if (kind < 7) {
            // Depth multiplier 1: the importer refuses others.
            b.depthwise(randomWindow(rng, b.height(), b.width(), 5, true), randomActivation(rng),
                        uniformReal(rng, 30, 200));
        } else {
            // Kind 7 averages, while 8 and 9 take the maximum; pool kernels go up to 4 without
            // dilation.
            bool const average = kind == 7;
            b.pool(average, randomWindow(rng, b.height(), b.width(), 4), randomActivation(rng));
        }
    }
    // The compiler refuses a flatten that moves values between channels and
    // pixels (its reshape keeps N,C,H,W order), so only order-keeping ones.
    if (!ended && uniform(rng, 0, 3) == 0 && (b.channels() == 1 || b.height() * b.width() == 1))
        b.flatten();
    return b.finish();
}

} // namespace tfref
