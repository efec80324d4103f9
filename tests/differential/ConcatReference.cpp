/*
 * Implements the reference's channel concatenation. concatenation checks that a TFLite
 * CONCATENATION operator joins along the last axis with no fused activation, reads one scale and
 * zero point per tensor, and passes the input tensors to concatenateChannels. concatenateChannels
 * lays each input's channels side by side in input order within every pixel. It copies a value
 * unchanged when its input's quantisation equals the output's; otherwise it maps the value through
 * the ratio of the two scales, rounds it and clamps it to the output type's range.
 */
#include "ConcatReference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tfref {

Tensor concatenateChannels(std::vector<Tensor const*> const& inputs, std::vector<TensorQuant> const& inQuant,
                           TensorQuant outQuant, Range range)
{
    // Each input needs exactly one quantisation, paired by index, and an empty list has no first
    // tensor to take N, H and W from.
    if (inputs.empty() || inputs.size() != inQuant.size())
        throw std::runtime_error("concatenation: one quantisation per input is needed");
    Tensor out;
    out.n = inputs[0]->n;
    out.h = inputs[0]->h;
    out.w = inputs[0]->w;
    out.c = 0;
    out.int8 = range.int8;
    for (Tensor const* t : inputs) {
        if (t->n != out.n || t->h != out.h || t->w != out.w)
            throw std::runtime_error("concatenation: inputs differ outside the channel axis");
        out.c += t->c;
    }
    // Zero-filled NHWC buffer; for the hand-worked 1×1 case with 1 + 2 channels it holds 3 values.
    out.values.assign(static_cast<std::size_t>(out.n) * out.h * out.w * out.c, 0);
    // Channel offset of the current input inside every output pixel; it advances by each input's
    // channel count.
    int first = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        Tensor const& t = *inputs[k];
        TensorQuant const q = inQuant[k];
        // Exact float and integer equality. A copied value skips rounding and clamping, so it
        // keeps its stored value.
        bool const copy = q.scale == outQuant.scale && q.zeroPoint == outQuant.zeroPoint;
        double const ratio = static_cast<double>(q.scale) / static_cast<double>(outQuant.scale);
        for (int p = 0; p < out.n * out.h * out.w; ++p)
            for (int ch = 0; ch < t.c; ++ch) {
                int32_t const v = t.value(static_cast<std::size_t>(p) * t.c + ch);
                int32_t const r =
                    copy ? v
                         : std::clamp<int32_t>(
                               static_cast<int32_t>(std::round((v - q.zeroPoint) * ratio)) + outQuant.zeroPoint,
                               range.lo, range.hi);
                // Output index is pixel · out.c + offset + channel; this places this input's
                // channels after all earlier inputs'.
                out.values[static_cast<std::size_t>(p) * out.c + first + ch] = static_cast<uint8_t>(r);
            }
        first += t.c;
    }
    return out;
}

Tensor concatenation(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor> const& tensors)
{
    // Only per-tensor quantisation is accepted; a tensor with several scales or zero points is
    // rejected.
    auto quant = [&](int32_t index) {
        tflw::Tensor const& t = model.tensors.at(static_cast<std::size_t>(index));
        if (t.quant.scale.size() != 1 || t.quant.zeroPoint.size() != 1)
            throw std::runtime_error("tensor " + t.name + " is not quantised per tensor");
        return TensorQuant{t.quant.scale[0], static_cast<int32_t>(t.quant.zeroPoint[0])};
    };
    int32_t const out = op.outputs.at(0);
    std::size_t const rank = model.tensors.at(static_cast<std::size_t>(out)).shape.size();
    // A negative axis counts from the end; with rank 4, −1 becomes 3, the only axis accepted.
    int64_t axis = option(op, 0, 0);
    if (axis < 0)
        axis += static_cast<int64_t>(rank);
    if (axis != static_cast<int64_t>(rank) - 1)
        throw std::runtime_error("the reference concatenates along the channel axis only");
    if (option(op, 1, NONE) != NONE)
        throw std::runtime_error("the reference concatenates without a fused activation");
    std::vector<Tensor const*> inputs;
    std::vector<TensorQuant> inQuant;
    for (int32_t i : op.inputs) {
        inputs.push_back(&tensors.at(static_cast<std::size_t>(i)));
        inQuant.push_back(quant(i));
    }
    // The clamp range follows the output tensor's type, INT8 or not.
    return concatenateChannels(inputs, inQuant, quant(out),
                               typeRange(model.tensors.at(static_cast<std::size_t>(out)).type == tflw::INT8));
}

} // namespace tfref
