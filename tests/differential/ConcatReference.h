// TFLite's uint8 and int8 CONCATENATION for the in-test reference: along the channel
// axis, an input already in the output's scale and zero point is copied,
// any other is requantised value by value.
#pragma once

#include <cstdint>
#include <vector>

#include "TfliteReference.h"

namespace tfref {

struct TensorQuant {
    float scale = 1.0f;
    int32_t zeroPoint = 0;
};

// Inputs NHWC with equal N, H, W; the output has the channels of all of them
// in input order.
Tensor concatenateChannels(std::vector<Tensor const*> const& inputs, std::vector<TensorQuant> const& inQuant,
                           TensorQuant outQuant, Range range = Range{});

// The CONCATENATION operator of `model`, reading its inputs from `tensors`.
Tensor concatenation(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor> const& tensors);

} // namespace tfref
