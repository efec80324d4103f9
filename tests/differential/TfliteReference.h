// TFLite's integer kernels for uint8 per-tensor models, written from the
// runtime's published arithmetic and nothing else: it reads the model the
// test wrote (or read from a file) and never the compiled graph, so the
// differential test has a side that owes nothing to the compiler.
// Feature maps are NHWC, channel fastest.
#pragma once

#include <cstdint>
#include <vector>

#include "../tflite/TfliteWriter.h"

namespace tfref {

// Builtin opcodes the reference runs.
enum Opcode : int32_t {
    kAdd = 0,
    kAveragePool = 1,
    kConcatenation = 2,
    kConv = 3,
    kDepthwise = 4,
    kFullyConnected = 9,
    kMaxPool = 17,
    kRelu = 19,
    kRelu6 = 21,
    kReshape = 22
};

// ---- fixed-point rescale ----

// a·b/2^31 rounded to nearest, ties upwards (the nudge of a negative
// product is 1 − 2^30); saturates the one overflowing case (both INT32_MIN).
int32_t roundingDoublingHighMul(int32_t a, int32_t b);
// x/2^exponent rounded to nearest, ties away from zero.
int32_t roundingDivideByPot(int32_t x, int exponent);

// A positive real multiplier as a 31-bit mantissa in [2^30, 2^31) and a power
// of two: multiplier = mantissa · 2^(shift − 31).
struct FixedMultiplier {
    int32_t mantissa = 0;
    int shift = 0;
};
FixedMultiplier quantizeMultiplier(double multiplier);
int32_t multiplyByQuantizedMultiplier(int32_t x, FixedMultiplier m);

// The convolution multiplier as the runtime forms it: the float product of
// the input and weight scales, then a double division by the output scale.
double convolutionMultiplier(float inputScale, float weightScale, float outputScale);

// ---- shapes ----

enum Padding : int8_t { SAME = 0, VALID = 1 };
enum Activation : int8_t { NONE = 0, RELU = 1, RELU6 = 3 };

struct Range {
    int32_t lo = 0;
    int32_t hi = 255;
};
Range activationRange(int8_t activation, float outputScale, int32_t outputZeroPoint);

struct Window {
    int kernelH = 1, kernelW = 1;
    int strideH = 1, strideW = 1;
    int dilationH = 1, dilationW = 1;
    Padding padding = SAME;
};

// Output extent and the padding before the image along one axis.
struct Axis {
    int out = 0;
    int padBefore = 0;
};
Axis axis(int in, int kernel, int stride, int dilation, Padding padding);

struct Tensor {
    int n = 1, h = 1, w = 1, c = 1;
    std::vector<uint8_t> values;  // NHWC
    uint8_t at(int y, int x, int ch) const { return values[(static_cast<std::size_t>(y) * w + x) * c + ch]; }
};

// Accumulators before the rescale, NHWC like the output.
struct Accumulators {
    int h = 0, w = 0, c = 0;
    std::vector<int32_t> values;
};

// ---- kernels ----

// weights [O, KH, KW, I] as in the file.
Accumulators conv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights, int outChannels,
                    int32_t weightZeroPoint, std::vector<int32_t> const& bias, Window const& win);
// weights [1, KH, KW, C·multiplier]; output channel c·multiplier + m reads input channel c.
Accumulators depthwiseConv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights,
                             int multiplier, int32_t weightZeroPoint, std::vector<int32_t> const& bias,
                             Window const& win);
// zp_out + rescale(acc), clamped.
Tensor requantize(Accumulators const& acc, FixedMultiplier m, int32_t outZeroPoint, Range range);
Tensor averagePool(Tensor const& in, Window const& win, Range range);
Tensor maxPool(Tensor const& in, Window const& win, Range range);

// ---- whole models ----

// Everything one run computed: every tensor's values (empty where nothing
// was computed) and, per operator, the accumulators of a convolution.
struct Run {
    std::vector<Tensor> tensors;
    std::vector<Accumulators> accumulators;
};

// Runs the operators in order until `untilTensor` is produced (-1: all).
// Supports CONV_2D, DEPTHWISE_CONV_2D, AVERAGE/MAX_POOL_2D, RELU, RELU6, RESHAPE,
// CONCATENATION, ADD and FULLY_CONNECTED (the last two in TfliteReferenceAdd.h) on
// uint8 per-tensor data; throws std::runtime_error naming any other operator.
Run runModel(tflw::Model const& model, std::vector<uint8_t> const& input, int32_t untilTensor = -1);
// The same for a model with several inputs, in the model's input order;
// also runs CONCATENATION (ConcatReference.h).
Run runModel(tflw::Model const& model, std::vector<std::vector<uint8_t>> const& inputs, int32_t untilTensor = -1);

// An options field of an operator, or `def` when absent.
int64_t option(tflw::Operator const& op, int slot, int64_t def);
// The Window of a CONV_2D, DEPTHWISE_CONV_2D or pooling operator.
Window windowOf(tflw::Model const& model, tflw::Operator const& op);
int8_t fusedActivationOf(tflw::Operator const& op);

} // namespace tfref
