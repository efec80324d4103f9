// TFLite's integer kernels for uint8 per-tensor and int8 per-channel models,
// written from the runtime's published arithmetic and nothing else: it reads
// the model the test wrote (or read from a file) and never the compiled
// graph, so the differential test has a side that owes nothing to the
// compiler. int8 data is computed as int8, in its own range.
// Feature maps are NHWC, channel fastest.
#pragma once

#include <cstdint>
#include <vector>

#include "TfliteWriter.h"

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
    kPad = 34,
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
// One output channel's multiplier of per-channel weights, all in double.
double channelMultiplier(float inputScale, float weightScale, float outputScale);

// ---- shapes ----

enum Padding : int8_t { SAME = 0, VALID = 1 };
enum Activation : int8_t { NONE = 0, RELU = 1, RELU6 = 3 };

// A clamp, and the type whose bytes hold the clamped codes.
struct Range {
    int32_t lo = 0;
    int32_t hi = 255;
    bool int8 = false;
};
// The codes of a uint8 or an int8 tensor.
Range typeRange(bool int8);
Range activationRange(int8_t activation, float outputScale, int32_t outputZeroPoint, bool int8 = false);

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

// Values are held as the file's bytes; `int8` says how to read them.
struct Tensor {
    int n = 1, h = 1, w = 1, c = 1;
    std::vector<uint8_t> values;  // NHWC
    bool int8 = false;
    int32_t value(std::size_t i) const { return int8 ? int32_t(int8_t(values[i])) : int32_t(values[i]); }
    int32_t at(int y, int x, int ch) const { return value((static_cast<std::size_t>(y) * w + x) * c + ch); }
};

// Accumulators before the rescale, NHWC like the output.
struct Accumulators {
    int h = 0, w = 0, c = 0;
    std::vector<int32_t> values;
};

// ---- kernels ----

// weights [O, KH, KW, I] as in the file; `signedWeights`: int8 bytes.
Accumulators conv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights, int outChannels,
                    int32_t weightZeroPoint, std::vector<int32_t> const& bias, Window const& win,
                    bool signedWeights = false);
// weights [1, KH, KW, C·multiplier]; output channel c·multiplier + m reads input channel c.
Accumulators depthwiseConv2d(Tensor const& in, int32_t inZeroPoint, std::vector<uint8_t> const& weights,
                             int multiplier, int32_t weightZeroPoint, std::vector<int32_t> const& bias,
                             Window const& win, bool signedWeights = false);
// zp_out + rescale(acc), clamped; bytes as the range's type stores them.
Tensor requantize(Accumulators const& acc, FixedMultiplier m, int32_t outZeroPoint, Range range);
// The same with one multiplier per output channel.
Tensor requantize(Accumulators const& acc, std::vector<FixedMultiplier> const& m, int32_t outZeroPoint, Range range);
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
// PAD, CONCATENATION, ADD and FULLY_CONNECTED (the last two in TfliteReferenceAdd.h)
// on uint8 per-tensor data and int8 data with per-tensor or per-channel weights;
// inputs are the model's own bytes. Throws std::runtime_error naming any other operator.
Run runModel(tflw::Model const& model, std::vector<uint8_t> const& input, int32_t untilTensor = -1);
// The same for a model with several inputs, in the model's input order;
// also runs CONCATENATION (ConcatReference.h).
Run runModel(tflw::Model const& model, std::vector<std::vector<uint8_t>> const& inputs, int32_t untilTensor = -1);

// An options field of an operator, or `def` when absent.
int64_t option(tflw::Operator const& op, int slot, int64_t def);
// The Window of a CONV_2D, DEPTHWISE_CONV_2D or pooling operator.
Window windowOf(tflw::Model const& model, tflw::Operator const& op);
int8_t fusedActivationOf(tflw::Operator const& op);

// The multiplier of each output channel of a CONV_2D, DEPTHWISE_CONV_2D or
// FULLY_CONNECTED: one for per-tensor weights, else one per channel.
std::vector<double> outputMultipliers(tflw::Model const& model, tflw::Operator const& op);

} // namespace tfref
