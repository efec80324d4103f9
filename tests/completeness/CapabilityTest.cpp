// The operator table against the compiler: one small model per row, as a
// uint8 file (the quantised path) and as a float file (the fixed-point path),
// compiled as qelmc does (the importer's SoC, 0). Each must compile or be
// refused as the row's capability says; a refusal names the operator's layer.
// The table in docs/capabilities.md is the table's own text.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TfliteWriter.h"
#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "OperatorTable.h"
#include "TfliteImporter.h"

using QELM::importcore::OperatorKind;
using QELM::importcore::Path;
using QELM::importcore::Placement;
using testing::HasSubstr;

namespace {

// Builtin operator codes as numbered in the TFLite schema; only the values written into the models
// matter here, so the list is not kept in numeric order (DEQUANTIZE = 6 sits at the end).
enum Opcode : int32_t { ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4,
                        FULLY_CONNECTED = 9, LOGISTIC = 14, MAX_POOL_2D = 17, MUL = 18, RELU = 19, RELU6 = 21,
                        RESHAPE = 22, SOFTMAX = 25, TANH = 28, PAD = 34, MEAN = 40, SQUEEZE = 43, SPLIT = 49,
                        MAXIMUM = 55, TRANSPOSE_CONV = 67, DEQUANTIZE = 6, QUANTIZE = 114 };
// Union tags for the builtin options each operator carries; tflw::Operator takes the tag, then
// fields by their schema index, e.g. for Conv2DOptions field 0 is padding, 1 stride_w, 2 stride_h
// and 3 the fused activation.
enum OptionsTag : uint8_t { Conv2DOptions = 1, DepthwiseConv2DOptions = 2, Pool2DOptions = 5,
                            FullyConnectedOptions = 8, SoftmaxOptions = 9, ConcatenationOptions = 10,
                            ReducerOptions = 27, SplitOptions = 35, TransposeConvOptions = 49 };
// Padding as stored in the options' padding field; every model below uses VALID, so output sizes
// follow from filter and stride alone, e.g. a 2x2 filter at stride 2 turns 4x4 into 2x2.
enum Padding : int64_t { SAME = 0, VALID = 1 };

// Tensors of either kind of file.
struct Maker {
    // Picks the kind of tensor every helper writes: true gives uint8 tensors with scale and zero
    // point for the quantised path, false gives float32 tensors for the fixed-point path.
    bool quantised;
    // The model being built; helpers append tensors through m.add and return the tensor's index,
    // which the build lambdas wire into operators and into the graph's inputs and outputs.
    tflw::Model m;

    // Adds an activation and returns its index. Scale and zero point (defaults 0.05 and 128) are
    // used only for a uint8 file; a float file ignores them.
    int32_t act(std::string name, std::vector<int32_t> shape, float scale = 0.05f, int64_t zp = 128)
    {
        return m.add(quantised ? tflw::activation(std::move(name), std::move(shape), scale, zp)
                               : tflw::floatActivation(std::move(name), std::move(shape)));
    }
    // Constant weights, uint8 at scale 0.02 and zero point 128, or float32; only the shape is
    // chosen here.
    int32_t weights(std::string name, std::vector<int32_t> shape)
    {
        return m.add(quantised ? tflw::constant(std::move(name), std::move(shape), tflw::UINT8, 0.02f, 128)
                               : tflw::constant(std::move(name), std::move(shape), tflw::FLOAT32));
    }
    // Bias of `count` values, one per output channel of the operator it feeds.
    int32_t bias(std::string name, int32_t count)
    {
        if (!quantised)
            return m.add(tflw::constant(std::move(name), {count}, tflw::FLOAT32));
        // The uint8 file gets an int32 bias of zeros, marked quantised here by hand.
        tflw::Tensor t = tflw::int32Values(std::move(name), {count}, std::vector<int32_t>(count, 0));
        t.quantised = true;
        // Bias scale is the default input scale times the weight scale, 0.05 * 0.02 = 0.001, with
        // zero point 0, the int32 bias form of quantised convolutions.
        t.quant.scale = {0.05f * 0.02f};
        t.quant.zeroPoint = {0};
        return m.add(t);
    }
    // A 1x1 convolution of 4 channels into `out`, [1, 4, 4, *].
    int32_t conv(std::string name, int32_t in, int32_t out = 4)
    {
        // Filter in TFLite's [out, h, w, in] order, so the input must have 4 channels whatever
        // `out` is.
        int32_t const w = weights(name + "/w", {out, 1, 1, 4});
        int32_t const b = bias(name + "/b", out);
        // The output takes scale 0.1 and zero point 128 regardless of the input's quantisation.
        int32_t const o = act(name, {1, 4, 4, out}, 0.1f, 128);
        // VALID padding and strides 1 by 1; no field 3 is written, so no fused activation is set.
        m.operators.push_back(tflw::Operator{CONV_2D, "", {in, w, b}, {o}, Conv2DOptions,
                                             {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
        return o;
    }
    // The same convolution with a fused activation and the output quantisation given.
    int32_t fusedConv(std::string name, int32_t in, int64_t activation, float scale, int64_t zp)
    {
        int32_t const w = weights(name + "/w", {4, 1, 1, 4});
        int32_t const b = bias(name + "/b", 4);
        int32_t const o = act(name, {1, 4, 4, 4}, scale, zp);
        // Field 3 writes the fused activation code passed in.
        m.operators.push_back(tflw::Operator{CONV_2D, "", {in, w, b}, {o}, Conv2DOptions,
                                             {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1),
                                              tflw::i8(3, activation)}});
        return o;
    }
    // Appends a single-output operator; option-less operators here pass tag 0 and no fields.
    void op(int32_t opcode, std::vector<int32_t> in, int32_t out, uint8_t options = 0,
            std::vector<tflw::Field> fields = {})
    {
        m.operators.push_back(tflw::Operator{opcode, "", std::move(in), {out}, options, std::move(fields)});
    }
};

using Build = std::function<void(Maker&)>;  // the operator under test writes the tensor "layer"

// Builds the row models once, on first call. Keys must equal the operator table's tfliteName
// strings, since the parameterised test finds each row's model by that name; every lambda names
// the operator's output "layer" so a refusal can be matched to it.
std::map<std::string, Build> const& models()
{
    static std::map<std::string, Build> const table = {
        {"CONV_2D", [](Maker& k) { k.m.inputs = {k.act("in", {1, 4, 4, 4})}; k.m.outputs = {k.conv("layer", 0)}; }},
        {"DEPTHWISE_CONV_2D",
         [](Maker& k) {
             // Depthwise filter [1, 1, 1, 4] with depth multiplier 1 (field 3) keeps 4 channels in
             // and out.
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const w = k.weights("w", {1, 1, 1, 4}), b = k.bias("b", 4), out = k.act("layer", {1, 4, 4, 4});
             k.op(DEPTHWISE_CONV_2D, {in, w, b}, out, DepthwiseConv2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 1)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"TRANSPOSE_CONV",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             // The constant output shape comes first, then weights, then input, which is
             // TRANSPOSE_CONV's input order; a 2x2 filter at stride 2 takes 4x4 to 8x8.
             int32_t const shape = k.m.add(tflw::int32Values("shape", {4}, {1, 8, 8, 4}));
             int32_t const w = k.weights("w", {4, 2, 2, 4}), out = k.act("layer", {1, 8, 8, 4});
             k.op(TRANSPOSE_CONV, {shape, w, in}, out, TransposeConvOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"FULLY_CONNECTED",
         [](Maker& k) {
             // 16 inputs to 3 outputs, weights as [outputs, inputs]; option field 0 is the fused
             // activation, set to 0.
             int32_t const in = k.act("in", {1, 16});
             int32_t const w = k.weights("w", {3, 16}), b = k.bias("b", 3), out = k.act("layer", {1, 3});
             k.op(FULLY_CONNECTED, {in, w, b}, out, FullyConnectedOptions, {tflw::i8(0, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"MAX_POOL_2D",
         [](Maker& k) {
             // Fields 1 to 4 are stride_w, stride_h, filter_width and filter_height, all 2, so 4x4
             // becomes 2x2.
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 2, 2, 4});
             k.op(MAX_POOL_2D, {in}, out, Pool2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"AVERAGE_POOL_2D",
         [](Maker& k) {
             // Same geometry as the max pool row.
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 2, 2, 4});
             k.op(AVERAGE_POOL_2D, {in}, out, Pool2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"CONCATENATION",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             // Two 2-channel convolutions of one input, joined on axis 3 (channels) into 4; the
             // output uses the convolutions' 0.1/128 quantisation.
             int32_t const a = k.conv("a", in, 2), b = k.conv("b", in, 2);
             int32_t const out = k.act("layer", {1, 4, 4, 4}, 0.1f, 128);
             k.op(CONCATENATION, {a, b}, out, ConcatenationOptions, {tflw::i32(0, 3), tflw::i8(1, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"ADD",
         [](Maker& k) {
             // Both operands are graph inputs with the default quantisation; no options.
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(ADD, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         }},
        {"MUL",
         [](Maker& k) {
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(MUL, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         }},
        {"MAXIMUM",
         [](Maker& k) {
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(MAXIMUM, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         }},
        {"RESHAPE",
         [](Maker& k) {
             // A 1x1x1x4 input through a 1x1 convolution, then reshaped to [1, 4] by the constant
             // shape tensor, keeping the convolution's 0.1/128 quantisation.
             int32_t const in = k.act("in", {1, 1, 1, 4});
             int32_t const c = k.act("c", {1, 1, 1, 4}, 0.1f, 128);
             int32_t const w = k.weights("w", {4, 1, 1, 4}), b = k.bias("b", 4);
             k.op(CONV_2D, {in, w, b}, c, Conv2DOptions, {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)});
             int32_t const shape = k.m.add(tflw::int32Values("shape", {2}, {1, 4}));
             int32_t const out = k.act("layer", {1, 4}, 0.1f, 128);
             k.op(RESHAPE, {c, shape}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"SOFTMAX",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const c = k.conv("c", in);
             // Scale 1/256 with zero point 0 makes codes 0..255 cover [0, 255/256], the range of a
             // probability; beta is 1.0.
             int32_t const out = k.act("layer", {1, 4, 4, 4}, 1.0f / 256, 0);
             k.op(SOFTMAX, {c}, out, SoftmaxOptions, {tflw::f32(0, 1.0f)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"RELU",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(RELU, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"RELU6",
         [](Maker& k) {
             // The output range a converter gives a ReLU6: [0, 6] over the bytes.
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 6.0f / 255, 0);
             k.op(RELU6, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"LOGISTIC",
         [](Maker& k) {
             // Same [0, 255/256] output range as SOFTMAX, since the logistic result lies in (0,
             // 1).
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 1.0f / 256, 0);
             k.op(LOGISTIC, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"TANH",
         [](Maker& k) {
             // Scale 1/128 with zero point 128 maps code 0 to -1 and code 255 to 127/128.
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 1.0f / 128, 128);
             k.op(TANH, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"PAD",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             // Pads are [4 dimensions, before/after]: 1 on each side of H and W, so 4x4 becomes
             // 6x6.
             int32_t const pads = k.m.add(tflw::int32Values("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}));
             int32_t const out = k.act("layer", {1, 6, 6, 4});
             k.op(PAD, {in, pads}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"SPLIT",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             // A scalar axis 3, placed before the input as SPLIT expects; num_splits 2 halves 4
             // channels into two of 2, and only the first output is named "layer".
             int32_t const axis = k.m.add(tflw::int32Values("axis", {}, {3}));
             int32_t const a = k.act("layer", {1, 4, 4, 2}), b = k.act("layer_b", {1, 4, 4, 2});
             k.m.operators.push_back(tflw::Operator{SPLIT, "", {axis, in}, {a, b}, SplitOptions, {tflw::i32(0, 2)}});
             k.m.inputs = {in};
             k.m.outputs = {a, b};
         }},
        {"MEAN",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             // Mean over axes 1 and 2 (H and W) with keep_dims 0 leaves [1, 4]; the output has its
             // own quantisation, 0.02/100.
             int32_t const axes = k.m.add(tflw::int32Values("axes", {2}, {1, 2}));
             int32_t const out = k.act("layer", {1, 4}, 0.02f, 100);
             k.op(MEAN, {in, axes}, out, ReducerOptions, {tflw::i8(0, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"SQUEEZE",
         [](Maker& k) {
             // Same convolution as the RESHAPE row; the squeeze drops the unit dimensions without
             // a shape tensor.
             int32_t const in = k.act("in", {1, 1, 1, 4});
             int32_t const c = k.act("c", {1, 1, 1, 4}, 0.1f, 128);
             int32_t const w = k.weights("w", {4, 1, 1, 4}), b = k.bias("b", 4);
             k.op(CONV_2D, {in, w, b}, c, Conv2DOptions, {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)});
             int32_t const out = k.act("layer", {1, 4}, 0.1f, 128);
             k.op(SQUEEZE, {c}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"QUANTIZE",
         [](Maker& k) {
             // Between two quantisations: a requantising convolution.
             int32_t const in = k.act("in", {1, 4, 4, 4}, 0.05f, 128), out = k.act("layer", {1, 4, 4, 4}, 0.1f, 100);
             // Input 0.05/128, output 0.1/100: both scale and zero point change.
             k.op(QUANTIZE, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
        {"DEQUANTIZE",
         [](Maker& k) {
             // Into a float graph output, left to the host.
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const c = k.conv("c", in);
             // The output is float even in the uint8 file, so this operator takes the quantised
             // convolution result to float.
             int32_t const out = k.m.add(tflw::floatActivation("layer", {1, 4, 4, 4}));
             k.op(DEQUANTIZE, {c}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         }},
    };
    return table;
}

// "" when the model compiled, else the message it was refused with.
std::string compileOutcome(Build const& build, bool quantised, uint32_t soc = 0)
{
    // A fresh Maker per call, so each path builds its own model from the same lambda.
    Maker k{quantised, {}};
    build(k);
    std::vector<uint8_t> const file = tflw::write(k.m);
    LogCapture quiet(Logging::kOff);
    try {
        // The import reads the in-memory bytes; an import refusal throws and is reported like a
        // compile refusal.
        auto imported = QELM::tflite::importBuffer(file.data(), file.size());
        // The SoC is set on the shared options instance at every call, since the fused-clamp test
        // switches it between 0 and 1.
        QELM::CompileOptions::GetInstance().socType = soc;
        QELM::Compilation compilation;
        NPU::Code code;
        int const result = compilation.run(code, imported.network.get());
        // A failure code without an exception still gives a non-empty outcome, "result N".
        if (result != QELM::Compilation::kSuccess)
            return "result " + std::to_string(result);
        return "";
    } catch (std::exception const& e) {
        // Any std::exception's message is the outcome.
        return e.what();
    }
}

// Only a Refused placement expects failure; every other placement expects the empty outcome of a
// successful compile.
void expectOutcome(std::string const& outcome, QELM::importcore::Capability const& capability)
{
    if (capability.placement != Placement::Refused) {
        EXPECT_EQ(outcome, "") << "refused, while the table says it compiles";
    } else {
        EXPECT_NE(outcome, "") << "compiled, while the table says refused: " << capability.reason;
    }
}

} // namespace

namespace QELM {
namespace importcore {
// Found by argument-dependent lookup, so it must sit in OperatorRow's namespace; failure messages
// then show the row's tfliteName.
void PrintTo(OperatorRow const& row, std::ostream* os) { *os << row.tfliteName; }
} // namespace importcore
} // namespace QELM

namespace {

// Parameters are the rows of operatorTable().
class TfliteCapability : public testing::TestWithParam<QELM::importcore::OperatorRow> {};

TEST_P(TfliteCapability, CompilesOrIsRefusedAsTheTableSays)
{
    auto const& row = GetParam();
    auto const model = models().find(row.tfliteName);
    // Every table row must have a model; a row without one fails here.
    ASSERT_NE(model, models().end()) << "no model for the table's row " << row.tfliteName;
    // Each row runs twice: the uint8 file on the quantised path, the float file on the fixed-point
    // path.
    for (Path path : {Path::Quantised, Path::FixedPoint}) {
        bool const quantised = path == Path::Quantised;
        SCOPED_TRACE(quantised ? "uint8 file (quantised path)" : "float file (fixed-point path)");
        // The query uses only the row's kind and the path, no details of the instance.
        auto const capability = QELM::importcore::capability({row.kind, path});
        std::string const outcome = compileOutcome(model->second, quantised);
        expectOutcome(outcome, capability);
        // Whether the row's quantised entry compiles at all.
        bool const compilesQuantised = row.quantised.placement != Placement::Refused;
        // A refusal on one path only names the operator, by its layer or its output.
        if (!quantised && compilesQuantised && capability.placement == Placement::Refused) {
            // Either message form is accepted: the layer quoted by name, or the output tensor
            // named.
            EXPECT_THAT(outcome, testing::AnyOf(HasSubstr("'layer'"), HasSubstr("(output \"layer\")")));
        }
    }
}

// Test names come from tfliteName, e.g.
// Operators/TfliteCapability.CompilesOrIsRefusedAsTheTableSays/CONV_2D.
INSTANTIATE_TEST_SUITE_P(Operators, TfliteCapability, testing::ValuesIn(QELM::importcore::operatorTable()),
                         [](testing::TestParamInfo<QELM::importcore::OperatorRow> const& info) {
                             return std::string(info.param.tfliteName);
                         });

// The query looks at the instance: a fused clamp on a convolution or a pool
// compiles where the query says so, on SOC0 and SOC1.
TEST(TfliteCapabilityOfAnInstance, FusedClampsCompileWhereTheQuerySays)
{
    struct Case {
        char const* what;
        OperatorKind kind;
        int activation;
        // True sets the output zero point to 0, and for RELU6 also the scale to 6/255.
        bool clampIsTheRange;  // output zero point 0 (and 6/255 for RELU6)
    };
    Case const cases[] = {
        {"conv RELU, zero point 128", OperatorKind::Convolution, QELM::importcore::kFusedRelu, false},
        {"conv RELU, zero point 0", OperatorKind::Convolution, QELM::importcore::kFusedRelu, true},
        {"conv RELU6, zero point 128", OperatorKind::Convolution, QELM::importcore::kFusedRelu6, false},
        {"conv RELU6, range [0, 6]", OperatorKind::Convolution, QELM::importcore::kFusedRelu6, true},
        {"conv RELU_N1_TO_1", OperatorKind::Convolution, QELM::importcore::kFusedReluN1To1, false},
        {"max pool RELU, zero point 128", OperatorKind::MaxPool, QELM::importcore::kFusedRelu, false},
        {"max pool RELU, zero point 0", OperatorKind::MaxPool, QELM::importcore::kFusedRelu, true},
    };
    // Every case runs on SOC0 and SOC1, so the query must answer per SoC.
    for (Case const& c : cases) {
        for (uint32_t soc : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + " on SOC" + std::to_string(soc));
            // 6/255 only for a RELU6 whose clamp is the range, so codes 0..255 cover [0, 6];
            // otherwise 0.1, e.g. with zero point 0 that covers [0, 25.5], which starts at ReLU's
            // 0 but ends above 6.
            float const scale = c.activation == QELM::importcore::kFusedRelu6 && c.clampIsTheRange ? 6.0f / 255 : 0.1f;
            int64_t const zp = c.clampIsTheRange ? 0 : 128;
            // Captures c by reference; the lambda runs inside compileOutcome in this same
            // iteration.
            Build const build = [&c, scale, zp](Maker& k) {
                int32_t in = 0, out = 0;
                if (c.kind == OperatorKind::Convolution) {
                    in = k.act("in", {1, 4, 4, 4});
                    out = k.fusedConv("layer", in, c.activation, scale, zp);
                } else {
                    // A pool's input and output share their quantisation.
                    in = k.act("in", {1, 4, 4, 4}, scale, zp);
                    // The 2x2 output of a 2x2, stride 2 pool; field 5 holds the pool's fused
                    // activation.
                    out = k.act("layer", {1, 2, 2, 4}, scale, zp);
                    k.op(MAX_POOL_2D, {in}, out, Pool2DOptions,
                         {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2),
                          tflw::i8(5, c.activation)});
                }
                k.m.inputs = {in};
                k.m.outputs = {out};
            };
            // The instance describes the model just built: quantised path, fused activation,
            // whether the output range is the clamp, and the SoC.
            QELM::importcore::OperatorInstance instance;
            instance.kind = c.kind;
            instance.path = Path::Quantised;
            instance.fusedActivation = c.activation;
            instance.outputRangeIsClamp = c.clampIsTheRange;
            instance.soc = soc;
            expectOutcome(compileOutcome(build, true, soc), QELM::importcore::capability(instance));
        }
    }
}

// The TFLite table of the document is the operator table's text; rewrite it
// with the target capabilities-doc.
TEST(CapabilityDocument, TableIsTheOperatorTables)
{
    // QELM_SOURCE_DIR names the source tree; binary mode keeps line endings as stored so the
    // comparison is byte for byte.
    std::ifstream in(std::string(QELM_SOURCE_DIR) + "/docs/capabilities.md", std::ios::binary);
    ASSERT_TRUE(in) << "docs/capabilities.md cannot be read";
    std::ostringstream text;
    text << in.rdbuf();
    // withCapabilityTable returns the text with its table regenerated; any difference means the
    // document is out of date.
    EXPECT_EQ(text.str(), QELM::importcore::withCapabilityTable(text.str()))
        << "docs/capabilities.md is stale: build the target capabilities-doc";
}

} // namespace
