/*
 * Computes quantised ADD and FULLY_CONNECTED. addMultipliers turns the three scales into real and
 * fixed-point multipliers. add lifts each element of both inputs to the common scale with
 * liftAddInput, sums them, rescales the sum to the output and clamps it. fullyConnected only
 * accumulates, returning 1×1×O sums before any rescale.
 */
#include "TfliteReferenceAdd.h"

#include <algorithm>
#include <stdexcept>

namespace tfref {

AddMultipliers addMultipliers(float scale1, float scale2, float outputScale)
{
    AddMultipliers m;
    // Worked example: with scales 0.5 and 0.25, twiceMax is 1.0, input1 is 0.5, input2 is 0.25 and
    // output is 1/(2^20·s_out), so neither input multiplier exceeds 0.5.
    double const twiceMax = 2.0 * std::max(double(scale1), double(scale2));
    m.input1 = double(scale1) / twiceMax;
    m.input2 = double(scale2) / twiceMax;
    m.output = twiceMax / (double(1 << AddMultipliers::kLeftShift) * double(outputScale));
    m.fixed1 = quantizeMultiplier(m.input1);
    m.fixed2 = quantizeMultiplier(m.input2);
    m.fixedOut = quantizeMultiplier(m.output);
    return m;
}

int32_t liftAddInput(int32_t q, int32_t zeroPoint, FixedMultiplier m)
{
    // With code and zero point inside the 8-bit ranges, |q − zp| ≤ 255, so the shifted value is at
    // most 255·2^20, below 2^28, and cannot overflow int32.
    int32_t const shifted = (int32_t(q) - zeroPoint) * (int32_t(1) << AddMultipliers::kLeftShift);
    return multiplyByQuantizedMultiplier(shifted, m);
}

Tensor add(Tensor const& a, int32_t zeroPoint1, Tensor const& b, int32_t zeroPoint2, AddMultipliers const& m,
           int32_t outZeroPoint, Range range)
{
    if (a.values.size() != b.values.size())
        throw std::runtime_error("ADD of tensors of different sizes");
    // Takes a's extents; b is checked only for its element count, not its shape.
    Tensor out = a;
    out.int8 = range.int8;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        int32_t const sum = liftAddInput(a.value(i), zeroPoint1, m.fixed1) + liftAddInput(b.value(i), zeroPoint2, m.fixed2);
        int32_t const v = multiplyByQuantizedMultiplier(sum, m.fixedOut) + outZeroPoint;
        // The clamp keeps v inside the type's codes, so the cast stores an int8 code as its
        // two's-complement byte.
        out.values[i] = static_cast<uint8_t>(std::clamp(v, range.lo, range.hi));
    }
    return out;
}

Accumulators fullyConnected(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights, int outputs,
                            int32_t weightZeroPoint, std::vector<int32_t> const& bias, bool signedWeights)
{
    std::size_t const inputs = in.values.size();
    if (weights.size() != inputs * std::size_t(outputs))
        throw std::runtime_error("FULLY_CONNECTED weights do not fit the input");
    Accumulators acc{1, 1, outputs, std::vector<int32_t>(std::size_t(outputs), 0)};
    for (int o = 0; o < outputs; ++o) {
        // An empty bias starts every output at zero.
        int32_t sum = bias.empty() ? 0 : bias[std::size_t(o)];
        for (std::size_t i = 0; i < inputs; ++i)
        {
            // Row o of the [O, I] weights, matched against the input flattened in NHWC order.
            uint8_t const w = weights[std::size_t(o) * inputs + i];
            sum += (in.value(i) - inZeroPoint) * ((signedWeights ? int32_t(int8_t(w)) : int32_t(w)) - weightZeroPoint);
        }
        acc.values[std::size_t(o)] = sum;
    }
    return acc;
}

} // namespace tfref
