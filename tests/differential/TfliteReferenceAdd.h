// TFLite's integer ADD and FULLY_CONNECTED for uint8 and int8 models, from
// the runtime's published arithmetic, beside the kernels of TfliteReference.h.
#pragma once

#include <cstdint>
#include <vector>

#include "TfliteReference.h"

namespace tfref {

// The three multipliers of a uint8 ADD: each input to the common scale
// 2·max(s1, s2) after a left shift of 20 bits, and the sum to the output.
struct AddMultipliers {
    static constexpr int kLeftShift = 20;
    double input1 = 0, input2 = 0, output = 0;  // as real numbers
    FixedMultiplier fixed1, fixed2, fixedOut;   // as the runtime holds them
};
AddMultipliers addMultipliers(float scale1, float scale2, float outputScale);

// One input value lifted to the common scale: rescale((q − zp)·2^20, m).
int32_t liftAddInput(int32_t q, int32_t zeroPoint, FixedMultiplier m);

// a + b, both NHWC of equal extents.
Tensor add(Tensor const& a, int32_t zeroPoint1, Tensor const& b, int32_t zeroPoint2, AddMultipliers const& m,
           int32_t outZeroPoint, Range range);

// weights [O, I], the input flattened in its NHWC order; accumulators 1×1×O.
Accumulators fullyConnected(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights, int outputs,
                            int32_t weightZeroPoint, std::vector<int32_t> const& bias, bool signedWeights = false);

} // namespace tfref
