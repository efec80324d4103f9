// Residual ADDs and fully connected heads for the random models, and models
// shaped like a MobileNet v2 built from them.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "RandomModels.h"
#include "TfliteReferenceAdd.h"

namespace tfref {

namespace {

// Options-type tags stored in the ADD and FULLY_CONNECTED operators built below.
enum Tag : uint8_t { kAddOptions = 11, kFullyConnectedOptions = 8 };

// Both bounds are inclusive: uniform(rng, 1, 2) returns 1 or 2.
int uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
// Draws from [lo, hi); hi itself is not returned.
double uniformReal(std::mt19937& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// Only feeds the text description; any code other than RELU and RELU6 prints as NONE.
char const* activationName(int8_t a) { return a == RELU ? "RELU" : a == RELU6 ? "RELU6" : "NONE"; }

} // namespace

// Adds the tensor saved at block to the current one. The output's scale and zero point come from
// the exact real sums. It then records an ADD with block's tensor as first input, computes the
// reference result with the same operand order, and makes the sum the new current tensor. block
// must hold as many values as the current tensor, since both are indexed by the same position.
void ChainBuilder::addResidual(Mark const& block, int8_t activation)
{
    // The real sums decide the output's range, as a converter's calibration would.
    double lo = 0, hi = 0;
    // Starting lo and hi at 0 keeps real zero inside the range, so the zero point computed below
    // falls within the codes before clamping.
    for (std::size_t i = 0; i < _cur.values.size(); ++i) {
        double const v = double(block.scale) * (block.values.value(i) - block.zp) +
                         double(_scale) * (_cur.value(i) - _zp);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The span over 255 steps, widened by a random 1 to 1.3 for headroom; the 1e-3 floor keeps the
    // scale above zero when every sum is 0. For sums in [-2, 3] and a factor of 1.15 the scale is
    // 5 / 255 × 1.15 ≈ 0.0225.
    float outScale = static_cast<float>(std::max(hi - lo, 1e-3) / 255.0 * uniformReal(_rng, 1.0, 1.3));
    // Puts real lo at the lowest code: with lo = -2 and scale 0.0225, -lo / scale rounds to 89, so
    // for codes starting at 0 the zero point is 89.
    int32_t outZp = std::clamp(static_cast<int32_t>(std::lround(-lo / outScale)) + codes().lo, codes().lo, codes().hi);
    if (activation == RELU6) {
        // The fused clamp is kept only through the byte range; see RandomModels.cpp.
        outScale = static_cast<float>(6.0 / uniformReal(_rng, 255, 400));
        // The sum's range starts at real 0, so zero sits at the lowest code; with 300 steps to 6.0
        // (scale 0.02) the fused upper clamp lies beyond the last code.
        outZp = codes().lo;
    } else if (activation == RELU) {
        // RELU clamps negative sums to zero anyway, so zero moves to the lowest code while the
        // scale from the full span stays.
        outZp = codes().lo;
    }
    Range const range = activationRange(activation, outScale, outZp, _int8);
    int32_t const out = addOutput({1, _cur.h, _cur.w, _cur.c}, outScale, outZp);
    // Inputs are block's tensor then the current one; options slot 0 carries the fused activation,
    // the slot fusedActivationOf reads for ADD.
    _m.operators.push_back(
        tflw::Operator{kAdd, "", {block.tensor, _tensor}, {out}, kAddOptions, {tflw::i8(0, activation)}});
    // Runs before _scale and _zp are overwritten, since the multipliers and the current operand's
    // zero point both use the input's quantisation.
    _cur = add(block.values, block.zp, _cur, _zp, addMultipliers(block.scale, _scale, outScale), outZp, range);
    _tensor = out;
    std::ostringstream os;
    os << "ADD of scale " << block.scale << " zp " << block.zp << " and " << _scale << " zp " << _zp << " -> "
       << outScale << " zp " << outZp << " " << activationName(activation) << "\n";
    // Updated only after the reference sum and the description have used the input's scale and
    // zero point.
    _scale = outScale;
    _zp = outZp;
    _description += os.str();
}

// Appends a fully connected head over every value of the current tensor, flattened. Random weights
// and bias are drawn with a spread scaled to the input count. The reference accumulators come from
// the current codes. The weights and bias become constant tensors feeding a FULLY_CONNECTED
// operator that requantizeInto completes.
void ChainBuilder::fullyConnected(int outputs, int8_t activation, double spread)
{
    int const inputs = static_cast<int>(_cur.values.size());
    // Weight spread shrinks with the input count: spread 100 over 16 inputs gives 25, kept within
    // [1, 127].
    double const r = std::clamp(spread / std::sqrt(double(inputs)), 1.0, 127.0);
    // int8 weights use zero point 0; uint8 ones keep it at least r from either end of the byte
    // range, e.g. r = 25 allows 25 to 230.
    int32_t const wzp = _int8 ? 0 : uniform(_rng, static_cast<int>(r), 255 - static_cast<int>(r));
    std::vector<uint8_t> const weights = randomWeights(static_cast<std::size_t>(outputs) * inputs, wzp, r);
    // Bias spread follows the accumulator's growth: r = 25 over 16 inputs gives 25 × 60 × 4 =
    // 6000.
    std::vector<int32_t> const bias = randomBias(static_cast<std::size_t>(outputs), r * 60 * std::sqrt(double(inputs)));
    // Qualified with tfref:: because the unqualified name would find this member function.
    Accumulators const acc = tfref::fullyConnected(_cur, _zp, weights, outputs, wzp, bias, _int8);

    // Named after the operator count, so each head's constants get distinct names.
    tflw::Tensor w = tflw::activation("w" + std::to_string(_m.operators.size()), {outputs, inputs}, 1.0f, wzp,
                                      _int8 ? tflw::INT8 : tflw::UINT8);
    w.data = weights;
    int32_t const wi = _m.add(w);
    int32_t const bi = _m.add(tflw::int32Values("b" + std::to_string(_m.operators.size()), {outputs}, bias));
    tflw::Operator op{kFullyConnected, "", {_tensor, wi, bi}, {}, kFullyConnectedOptions,
                      {tflw::i8(0, activation), tflw::i8(1, 0)}};
    requantizeInto(op, wi, acc, activation);
    // A head's result is [1, outputs], whatever the input's rank.
    _m.tensors[static_cast<std::size_t>(_tensor)].shape = {1, outputs};
    _description += "FULLY_CONNECTED -> " + std::to_string(outputs) + " " + activationName(activation) + "\n";
}

// Builds a small inverted-residual chain: a 3×3 stem, one or two blocks (expand, 3×3 depthwise,
// project back, ADD), an optional pool over the whole map and a fully connected head.
ModelWithInput residualModel(uint32_t seed, bool int8)
{
    std::mt19937 rng(seed);
    int const side = uniform(rng, 3, 10);
    // The builder's seed is derived from seed so its random stream differs from rng's.
    ChainBuilder b(seed * 2246822519u + 7, side, side, uniform(rng, 1, 4), int8);
    b.converterRangesOnly();
    Window stem;
    stem.kernelH = stem.kernelW = 3;
    stem.strideH = stem.strideW = uniform(rng, 1, 2);
    b.convolution(uniform(rng, 2, 8), stem, RELU6, uniformReal(rng, 30, 200));
    int const blocks = uniform(rng, 1, 2);
    for (int i = 0; i < blocks; ++i) {
        // The mark saves the block's input, the residual operand of the ADD below.
        ChainBuilder::Mark const block = b.mark();
        Window pointwise;
        b.convolution(b.channels() * uniform(rng, 2, 6), pointwise, RELU6, uniformReal(rng, 30, 200));
        Window depthwise;
        depthwise.kernelH = depthwise.kernelW = 3;
        b.depthwise(depthwise, RELU6, uniformReal(rng, 30, 200));
        // Projects back to the block's input channel count so the ADD's operands match.
        b.convolution(block.values.c, pointwise, NONE, uniformReal(rng, 30, 200));
        // NONE appears three times, so three in five blocks end without a fused activation.
        int8_t const choices[] = {NONE, NONE, NONE, RELU, RELU6};
        b.addResidual(block, choices[uniform(rng, 0, 4)]);
    }
    // On a coin flip, pools with a VALID window as large as the current map.
    if (uniform(rng, 0, 1) == 0) {
        Window global;
        global.padding = VALID;
        global.kernelH = b.height();
        global.kernelW = b.width();
        b.pool(true, global, NONE);
    }
    // Draws 1 to 12 outputs, with RELU on a quarter of draws.
    b.fullyConnected(uniform(rng, 1, 12), uniform(rng, 0, 3) == 0 ? RELU : NONE, uniformReal(rng, 30, 200));
    return b.finish();
}

// Builds a single-operation model. On a coin flip it is either a convolution keeping the channel
// count followed by a residual ADD with its input, or one fully connected head.
ModelWithInput shallowResidualModel(uint32_t seed)
{
    std::mt19937 rng(seed);
    ChainBuilder b(seed * 3266489917u + 11, uniform(rng, 1, 8), uniform(rng, 1, 8), uniform(rng, 1, 6));
    b.converterRangesOnly();
    if (uniform(rng, 0, 1) == 0) {
        ChainBuilder::Mark const block = b.mark();
        // Same channel count as the input so the ADD's operands match.
        b.convolution(b.channels(), Window{}, NONE, uniformReal(rng, 30, 200));
        int8_t const choices[] = {NONE, RELU, RELU6};
        b.addResidual(block, choices[uniform(rng, 0, 2)]);
    } else {
        b.fullyConnected(uniform(rng, 1, 12), uniform(rng, 0, 1) == 0 ? RELU : NONE, uniformReal(rng, 30, 200));
    }
    return b.finish();
}

} // namespace tfref
