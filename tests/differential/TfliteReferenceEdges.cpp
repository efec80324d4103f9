/*
 * Implements SPLIT, MEAN, QUANTIZE and DEQUANTIZE over tensors held as raw bytes. runEdgeOperator
 * passes each operator to runEdgeKernel, which switches on the opcode. Quantisation and constant
 * inputs such as axes come from the model through codesOf and int32At. Computed values come from
 * the shared tensors vector, and results go back into the output slots. runEdgeOperator then sets
 * each output's int8 flag from its model type. An unknown opcode returns false and leaves tensors
 * untouched.
 */
#include "TfliteReferenceEdges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tfref {

std::vector<uint8_t> floatBytes(std::vector<float> const& values)
{
    // Copies the floats' bytes in host order; the byte count is always a multiple of
    // sizeof(float).
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<float> floatsOf(std::vector<uint8_t> const& bytes)
{
    // Trailing bytes that do not fill a whole float are dropped.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<Tensor> splitChannels(Tensor const& in, int parts)
{
    // For example, 6 channels split into 3 parts of 2 channels each; 4 parts, or 0 parts, throw.
    if (parts <= 0 || in.c % parts != 0)
        throw std::runtime_error("SPLIT: " + std::to_string(in.c) + " channels into " + std::to_string(parts));
    int const c = in.c / parts;
    std::size_t const positions = static_cast<std::size_t>(in.n) * in.h * in.w;
    std::vector<Tensor> out;
    for (int k = 0; k < parts; ++k) {
        // int8 stays false here; runEdgeOperator sets it afterwards from the model.
        Tensor t{in.n, in.h, in.w, c, {}};
        t.values.reserve(positions * c);
        for (std::size_t p = 0; p < positions; ++p)
            for (int ch = 0; ch < c; ++ch)
                t.values.push_back(in.values[p * in.c + std::size_t(k * c + ch)]);
        out.push_back(std::move(t));
    }
    return out;
}

Tensor meanHeightWidth(Tensor const& in, Codes inQ, Codes outQ)
{
    // Exact equality of the float scales selects the pure integer path.
    bool const same = inQ.scale == outQ.scale && inQ.zeroPoint == outQ.zeroPoint && inQ.int8 == outQ.int8;
    int64_t const n = int64_t(in.h) * in.w;
    double const ratio = double(inQ.scale) / double(outQ.scale);
    // The output is N×1×1×C; shapedLike may later recast it to the model's 2-D shape.
    Tensor out{in.n, 1, 1, in.c, {}};
    for (int b = 0; b < in.n; ++b)
        for (int ch = 0; ch < in.c; ++ch) {
            int64_t sum = 0;
            for (int64_t p = 0; p < n; ++p)
                sum += inQ.read(in.values[(static_cast<std::size_t>(b) * n + p) * in.c + ch]);
            // Worked example with n = 4: a sum of 7 gives (7+2)/4 = 2, and a sum of −7 gives
            // (−7−2)/4 = −2 under C++ truncation, the rounding of −1.75.
            int64_t q;
            if (same) {
                // Integer division rounding half away from zero, for int8's negative sums too.
                q = sum >= 0 ? (sum + n / 2) / n : (sum - n / 2) / n;
            } else {
                // Worked example: with s_in 0.5, s_out 0.25, zp_in 128, zp_out 0 and a mean of
                // 130.5, the result is round(2.5·2) + 0 = 5.
                q = static_cast<int64_t>(std::round((double(sum) / double(n) - inQ.zeroPoint) * ratio)) + outQ.zeroPoint;
            }
            out.values.push_back(outQ.write(static_cast<int32_t>(std::clamp<int64_t>(q, outQ.lo(), outQ.hi()))));
        }
    return out;
}

Tensor requantizeCodes(Tensor const& in, Codes inQ, Codes outQ)
{
    // One multiplier, s_in/s_out, serves every element.
    FixedMultiplier const m = quantizeMultiplier(double(inQ.scale) / double(outQ.scale));
    Tensor out = in;
    for (uint8_t& v : out.values) {
        int32_t const q = outQ.zeroPoint + multiplyByQuantizedMultiplier(inQ.read(v) - inQ.zeroPoint, m);
        v = outQ.write(std::clamp(q, outQ.lo(), outQ.hi()));
    }
    return out;
}

Tensor quantizeFloats(Tensor const& in, Codes outQ)
{
    Tensor out = in;
    out.values.clear();
    for (float x : floatsOf(in.values)) {
        // The division happens in float and lround breaks ties away from zero; for example, x =
        // 0.25 with scale 0.5 gives 1.
        long const q = std::lround(x / outQ.scale) + outQ.zeroPoint;
        out.values.push_back(outQ.write(static_cast<int32_t>(std::clamp<long>(q, outQ.lo(), outQ.hi()))));
    }
    return out;
}

Tensor dequantizeCodes(Tensor const& in, Codes inQ)
{
    std::vector<float> values;
    for (uint8_t v : in.values)
        values.push_back(inQ.scale * float(inQ.read(v) - inQ.zeroPoint));
    Tensor out = in;
    out.values = floatBytes(values);
    return out;
}

namespace {

Codes codesOf(tflw::Tensor const& t)
{
    // Exactly one scale and one zero point on a UINT8 or INT8 tensor; anything else throws, naming
    // the tensor.
    if (t.quant.scale.size() != 1 || t.quant.zeroPoint.size() != 1 || (t.type != tflw::UINT8 && t.type != tflw::INT8))
        throw std::runtime_error("tensor " + t.name + " is not 8-bit and quantised per tensor");
    return Codes{t.quant.scale[0], static_cast<int32_t>(t.quant.zeroPoint[0]), t.type == tflw::INT8};
}

int32_t int32At(tflw::Tensor const& t, std::size_t i)
{
    int32_t v;
    // Element i needs bytes up to 4·(i+1); a short buffer throws rather than reading past it.
    if ((i + 1) * sizeof(v) > t.data.size())
        throw std::runtime_error("tensor " + t.name + " holds too few INT32 values");
    // memcpy reads the value without an alignment requirement, in host byte order.
    std::memcpy(&v, t.data.data() + i * sizeof(v), sizeof(v));
    return v;
}

Tensor shapedLike(tflw::Tensor const& t, Tensor values)
{
    // A 2-D model shape [N, C] becomes N×1×1×C; other ranks keep the kernel's extents.
    if (t.shape.size() == 2) {
        values.n = t.shape[0];
        values.h = values.w = 1;
        values.c = t.shape[1];
    }
    return values;
}

// Declared here so runEdgeOperator can call it before its definition.
bool runEdgeKernel(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor>& tensors);

} // namespace

bool runEdgeOperator(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor>& tensors)
{
    bool const ran = runEdgeKernel(model, op, tensors);
    // The kernels hold bytes; a later kernel reads them in the output's own type.
    if (ran)
        for (int32_t t : op.outputs)
            tensors.at(static_cast<std::size_t>(t)).int8 = model.tensors.at(static_cast<std::size_t>(t)).type == tflw::INT8;
    return ran;
}

namespace {

bool runEdgeKernel(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor>& tensors)
{
    // .at makes an operator index outside the model throw instead of reading out of bounds.
    auto tensorAt = [&](int32_t i) -> tflw::Tensor const& { return model.tensors.at(static_cast<std::size_t>(i)); };
    auto valuesAt = [&](int32_t i) -> Tensor& { return tensors.at(static_cast<std::size_t>(i)); };
    switch (op.opcode) {
    case kSplit: {
        Tensor const& in = valuesAt(op.inputs.at(1));
        // The axis is the first INT32 of input 0's constant data; 3 and −1 both name the NHWC
        // channel axis.
        int32_t axis = int32At(tensorAt(op.inputs[0]), 0);
        if (axis != 3 && axis != -1)
            throw std::runtime_error("the reference splits along channels only");
        // The part count comes from the operator's number of outputs, and output k receives part
        // k.
        std::vector<Tensor> parts = splitChannels(in, static_cast<int>(op.outputs.size()));
        for (std::size_t k = 0; k < parts.size(); ++k)
            valuesAt(op.outputs[k]) = std::move(parts[k]);
        return true;
    }
    case kMean: {
        tflw::Tensor const& axes = tensorAt(op.inputs.at(1));
        std::vector<int32_t> a;
        for (std::size_t i = 0; i < axes.data.size() / sizeof(int32_t); ++i)
            a.push_back((int32At(axes, i) + 4) % 4);
        // After sorting, axis order does not matter; extra or duplicate axes fail the comparison
        // and throw.
        std::sort(a.begin(), a.end());
        if (a != std::vector<int32_t>{1, 2})
            throw std::runtime_error("the reference takes a MEAN over height and width only");
        valuesAt(op.outputs.at(0)) = shapedLike(tensorAt(op.outputs[0]),
                                                meanHeightWidth(valuesAt(op.inputs[0]), codesOf(tensorAt(op.inputs[0])),
                                                                codesOf(tensorAt(op.outputs[0]))));
        return true;
    }
    case kQuantize: {
        tflw::Tensor const& in = tensorAt(op.inputs.at(0));
        Codes const outQ = codesOf(tensorAt(op.outputs.at(0)));
        // A FLOAT32 input is quantised from its floats; any other input must pass codesOf as 8-bit
        // per-tensor codes.
        valuesAt(op.outputs[0]) = in.type == tflw::FLOAT32 ? quantizeFloats(valuesAt(op.inputs[0]), outQ)
                                                           : requantizeCodes(valuesAt(op.inputs[0]), codesOf(in), outQ);
        return true;
    }
    case kDequantize:
        valuesAt(op.outputs.at(0)) = dequantizeCodes(valuesAt(op.inputs.at(0)), codesOf(tensorAt(op.inputs[0])));
        return true;
    default:
        // Other opcodes are left to the caller, and no tensor is written.
        return false;
    }
}

} // namespace

} // namespace tfref
