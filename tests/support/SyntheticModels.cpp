/*
 * Builds small TensorFlow Lite style models in memory and serialises them as seed files. Each
 * builder follows one pattern: m.add() stores a tensor and returns its index, Operators name their
 * input and output tensors by those indices, and m.inputs / m.outputs list the model's ends.
 * Operators are pushed in the order they run, each reading tensors added before it. seedFiles()
 * passes every model through write() and pairs the bytes with a file name.
 */
#include "SyntheticModels.h"

namespace tflw {

Model convRelu(int8_t type)
{
    Model m;
    // The zero points follow the element type. For INT8 they are -3 for the input, 0 for the
    // weights and -128 for the output; for any other type they are 128, 120 and 0.
    int64_t const zp = type == INT8 ? -3 : 128;
    int64_t const wzp = type == INT8 ? 0 : 120;
    int32_t in = m.add(activation("input", {1, 8, 8, 3}, 0.5f, zp, type));
    int32_t w = m.add(constant("conv/weights", {4, 3, 3, 3}, type, 0.02f, wzp));
    Tensor bias = constant("conv/bias", {4}, INT32, 0.01f, 0);
    int32_t b = m.add(bias);
    int32_t out = m.add(activation("conv/Relu", {1, 4, 4, 4}, 0.25f, type == INT8 ? -128 : 0, type));
    m.operators.push_back(Operator{CONV_2D, "", {in, w, b}, {out}, Conv2DOptions,
                                   {i8(0, 0), i32(1, 2), i32(2, 2), i8(3, 1)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

Model depthwise()
{
    Model m;
    int32_t in = m.add(activation("input", {1, 8, 8, 4}));
    // The weights keep all four channels in their last dimension, and the output keeps the input's
    // 8x8 size.
    int32_t w = m.add(constant("dw/weights", {1, 3, 3, 4}, UINT8, 0.02f, 100));
    int32_t b = m.add(constant("dw/bias", {4}, INT32, 0.01f, 0));
    int32_t out = m.add(activation("dw/out", {1, 8, 8, 4}, 0.25f, 0));
    m.operators.push_back(Operator{DEPTHWISE_CONV_2D, "", {in, w, b}, {out}, DepthwiseConv2DOptions,
                                   {i8(0, 0), i32(1, 1), i32(2, 1), i32(3, 1), i8(4, 3)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

Model pool(int32_t opcode)
{
    Model m;
    // A 7x7 input is pooled to 4x4. seedFiles() writes the default opcode as "avg_pool" and
    // MAX_POOL_2D as "max_pool".
    int32_t in = m.add(activation("input", {1, 7, 7, 2}));
    int32_t out = m.add(activation("pool", {1, 4, 4, 2}));
    m.operators.push_back(Operator{opcode, "", {in}, {out}, Pool2DOptions,
                                   {i8(0, 0), i32(1, 2), i32(2, 2), i32(3, 2), i32(4, 2)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

Model concat()
{
    Model m;
    // The two inputs differ in scale and zero point, and the output takes a's values. Their
    // channel counts add up to the output's: 2 + 3 = 5.
    int32_t a = m.add(activation("a", {1, 4, 4, 2}, 0.5f, 128));
    int32_t b = m.add(activation("b", {1, 4, 4, 3}, 0.25f, 100));
    int32_t out = m.add(activation("cat", {1, 4, 4, 5}, 0.5f, 128));
    m.operators.push_back(Operator{CONCATENATION, "", {a, b}, {out}, ConcatenationOptions, {i32(0, 3)}});
    m.inputs = {a, b};
    m.outputs = {out};
    return m;
}

Model add()
{
    Model m;
    // All three tensors are INT8. The output scale is the sum of the input scales: 0.5 + 0.25 =
    // 0.75.
    int32_t a = m.add(activation("a", {1, 4, 4, 2}, 0.5f, -5, INT8));
    int32_t b = m.add(activation("b", {1, 4, 4, 2}, 0.25f, 7, INT8));
    int32_t out = m.add(activation("sum", {1, 4, 4, 2}, 0.75f, -128, INT8));
    m.operators.push_back(Operator{ADD, "", {a, b}, {out}, AddOptions, {i8(0, 1)}});
    m.inputs = {a, b};
    m.outputs = {out};
    return m;
}

Model pad()
{
    Model m;
    int32_t in = m.add(activation("input", {1, 4, 4, 2}));
    // Each row is a before/after pair for one dimension of the input, in N,H,W,C order. Height
    // grows by 1 + 2 to 7 and width by 0 + 1 to 5, giving the 1x7x5x2 output.
    int32_t p = m.add(int32Values("paddings", {4, 2}, {0, 0, 1, 2, 0, 1, 0, 0}));
    int32_t out = m.add(activation("padded", {1, 7, 5, 2}));
    m.operators.push_back(Operator{PAD, "", {in, p}, {out}, 0, {}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

Model classifier()
{
    Model m;
    int32_t in = m.add(activation("input", {1, 1, 1, 8}));
    int32_t w = m.add(constant("logits/weights", {10, 1, 1, 8}, UINT8, 0.02f, 128));
    int32_t b = m.add(constant("logits/bias", {10}, INT32, 0.01f, 0));
    int32_t logits = m.add(activation("logits", {1, 1, 1, 10}, 0.1f, 60));
    // The three operators chain: the convolution gives 1x1x1x10 logits, the reshape flattens them
    // to 1x10 through this shape tensor, and the softmax writes probabilities at scale 1/256.
    int32_t shape = m.add(int32Values("shape", {2}, {1, 10}));
    int32_t flat = m.add(activation("flat", {1, 10}, 0.1f, 60));
    int32_t probs = m.add(activation("probs", {1, 10}, 1.0f / 256, 0));
    m.operators.push_back(Operator{CONV_2D, "", {in, w, b}, {logits}, Conv2DOptions, {i32(1, 1), i32(2, 1)}});
    m.operators.push_back(Operator{RESHAPE, "", {logits, shape}, {flat}, 0, {}});
    m.operators.push_back(Operator{SOFTMAX, "", {flat}, {probs}, SoftmaxOptions, {f32(0, 1.0f)}});
    m.inputs = {in};
    m.outputs = {probs};
    return m;
}

Model unsupported()
{
    // Starts from the default convRelu() model and extends it. Its single output (1x4x4x4) becomes
    // the input of the split.
    Model m = convRelu();
    int32_t conv = m.outputs[0];
    int32_t sizes = m.add(int32Values("split/sizes", {2}, {2, 2}));
    // A scalar tensor: empty shape, one value.
    int32_t axis = m.add(int32Values("split/axis", {}, {3}));
    int32_t s0 = m.add(activation("split:0", {1, 4, 4, 2}, 0.25f, 0));
    int32_t s1 = m.add(activation("split:1", {1, 4, 4, 2}, 0.25f, 0));
    int32_t det = m.add(activation("detections", {1, 4, 4, 2}, 0.25f, 0));
    m.operators.push_back(Operator{SPLIT_V, "", {conv, sizes, axis}, {s0, s1}, 0, {}});
    m.operators.push_back(Operator{CUSTOM, "TFLite_Detection_PostProcess", {s0}, {det}, 0, {}});
    // The model's outputs are replaced, so the convolution's own output is no longer one of them.
    m.outputs = {s1, det};
    return m;
}

Model floatConv()
{
    Model m;
    int32_t in = m.add(floatActivation("input", {1, 3, 3, 3}));
    // The float constants get no scale or zero point. A 2x2 kernel over a 3x3 input gives the 2x2
    // output.
    int32_t w = m.add(constant("conv/weights", {2, 2, 2, 3}, FLOAT32));
    int32_t b = m.add(constant("conv/bias", {2}, FLOAT32));
    int32_t out = m.add(floatActivation("conv", {1, 2, 2, 2}));
    m.operators.push_back(Operator{CONV_2D, "", {in, w, b}, {out}, Conv2DOptions,
                                   {i8(0, 1), i32(1, 1), i32(2, 1)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

Model edges()
{
    Model m;
    int32_t in = m.add(floatActivation("input", {1, 4, 4, 4}));
    int32_t q = m.add(activation("input_q", {1, 4, 4, 4}, 0.25f, 120));
    m.operators.push_back(Operator{QUANTIZE, "", {in}, {q}, 0, {}});
    int32_t axis = m.add(int32Values("split/axis", {}, {3}));
    int32_t s0 = m.add(activation("split:0", {1, 4, 4, 2}, 0.25f, 120));
    int32_t s1 = m.add(activation("split:1", {1, 4, 4, 2}, 0.25f, 120));
    // For SPLIT the axis tensor is the first input; SPLIT_V in unsupported() takes the data first.
    m.operators.push_back(Operator{SPLIT, "", {axis, q}, {s0, s1}, SplitOptions, {i32(0, 2)}});
    int32_t axes = m.add(int32Values("mean/axes", {2}, {1, 2}));
    // Reducing the 1x4x4x2 half over axes 1 and 2 leaves 1x2.
    int32_t mean = m.add(activation("mean", {1, 2}, 0.125f, 100));
    m.operators.push_back(Operator{MEAN, "", {s0, axes}, {mean}, ReducerOptions, {i8(0, 0)}});
    int32_t out = m.add(floatActivation("mean_float", {1, 2}));
    m.operators.push_back(Operator{DEQUANTIZE, "", {mean}, {out}, 0, {}});
    // The second half is requantised from scale 0.25, zero point 120 to scale 0.5, zero point 128.
    // The model thus ends with one float output and one quantised output.
    int32_t requantised = m.add(activation("requantised", {1, 4, 4, 2}, 0.5f, 128));
    m.operators.push_back(Operator{QUANTIZE, "", {s1}, {requantised}, 0, {}});
    m.inputs = {in};
    m.outputs = {out, requantised};
    return m;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> seedFiles()
{
    return {
        {"conv_relu", write(convRelu())},     {"conv_relu_int8", write(convRelu(INT8))},
        {"depthwise", write(depthwise())},    {"avg_pool", write(pool())},
        {"max_pool", write(pool(MAX_POOL_2D))}, {"concat", write(concat())},
        {"add", write(add())},                {"pad", write(pad())},
        {"classifier", write(classifier())},  {"unsupported", write(unsupported())},
        {"float_conv", write(floatConv())},   {"edges", write(edges())},
    };
}

} // namespace tflw
