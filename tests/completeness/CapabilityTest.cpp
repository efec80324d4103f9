// The TFLite rows of docs/capabilities.md: one small model per operator, as a
// uint8 file (the quantised path) and as a float file (the fixed-point path),
// compiled as qelmc does (the importer's SoC, 0). Each must compile or be refused as the table says;
// a refusal names the operator's layer. When a row changes, the table does.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TfliteWriter.h"
#include "Compilation.h"
#include "LogCapture.h"
#include "TfliteImporter.h"

using testing::HasSubstr;

namespace {

enum Opcode : int32_t { ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4,
                        FULLY_CONNECTED = 9, LOGISTIC = 14, MAX_POOL_2D = 17, MUL = 18, RELU = 19, RELU6 = 21,
                        RESHAPE = 22, SOFTMAX = 25, TANH = 28, PAD = 34, MEAN = 40, SPLIT = 49, MAXIMUM = 55,
                        TRANSPOSE_CONV = 67 };
enum OptionsTag : uint8_t { Conv2DOptions = 1, DepthwiseConv2DOptions = 2, Pool2DOptions = 5,
                            FullyConnectedOptions = 8, SoftmaxOptions = 9, ConcatenationOptions = 10,
                            ReducerOptions = 27, SplitOptions = 35, TransposeConvOptions = 49 };
enum Padding : int64_t { SAME = 0, VALID = 1 };

// Tensors of either kind of file.
struct Maker {
    bool quantised;
    tflw::Model m;

    int32_t act(std::string name, std::vector<int32_t> shape, float scale = 0.05f, int64_t zp = 128)
    {
        return m.add(quantised ? tflw::activation(std::move(name), std::move(shape), scale, zp)
                               : tflw::floatActivation(std::move(name), std::move(shape)));
    }
    int32_t weights(std::string name, std::vector<int32_t> shape)
    {
        return m.add(quantised ? tflw::constant(std::move(name), std::move(shape), tflw::UINT8, 0.02f, 128)
                               : tflw::constant(std::move(name), std::move(shape), tflw::FLOAT32));
    }
    int32_t bias(std::string name, int32_t count)
    {
        if (!quantised)
            return m.add(tflw::constant(std::move(name), {count}, tflw::FLOAT32));
        tflw::Tensor t = tflw::int32Values(std::move(name), {count}, std::vector<int32_t>(count, 0));
        t.quantised = true;
        t.quant.scale = {0.05f * 0.02f};
        t.quant.zeroPoint = {0};
        return m.add(t);
    }
    // A 1x1 convolution of 4 channels into `out`, [1, 4, 4, *].
    int32_t conv(std::string name, int32_t in, int32_t out = 4)
    {
        int32_t const w = weights(name + "/w", {out, 1, 1, 4});
        int32_t const b = bias(name + "/b", out);
        int32_t const o = act(name, {1, 4, 4, out}, 0.1f, 128);
        m.operators.push_back(tflw::Operator{CONV_2D, "", {in, w, b}, {o}, Conv2DOptions,
                                             {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
        return o;
    }
    void op(int32_t opcode, std::vector<int32_t> in, int32_t out, uint8_t options = 0,
            std::vector<tflw::Field> fields = {})
    {
        m.operators.push_back(tflw::Operator{opcode, "", std::move(in), {out}, options, std::move(fields)});
    }
};

struct Row {
    char const* name;
    std::function<void(Maker&)> build;  // the operator under test writes the tensor "layer"
    bool compilesQuantised;
    bool compilesFixedPoint;
};

void PrintTo(Row const& row, std::ostream* os) { *os << row.name; }

std::vector<Row> const& rows()
{
    static std::vector<Row> const table = {
        {"CONV_2D", [](Maker& k) { k.m.inputs = {k.act("in", {1, 4, 4, 4})}; k.m.outputs = {k.conv("layer", 0)}; },
         true, true},
        {"DEPTHWISE_CONV_2D",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const w = k.weights("w", {1, 1, 1, 4}), b = k.bias("b", 4), out = k.act("layer", {1, 4, 4, 4});
             k.op(DEPTHWISE_CONV_2D, {in, w, b}, out, DepthwiseConv2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 1)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"TRANSPOSE_CONV",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const shape = k.m.add(tflw::int32Values("shape", {4}, {1, 8, 8, 4}));
             int32_t const w = k.weights("w", {4, 2, 2, 4}), out = k.act("layer", {1, 8, 8, 4});
             k.op(TRANSPOSE_CONV, {shape, w, in}, out, TransposeConvOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         false, true},
        {"FULLY_CONNECTED",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 16});
             int32_t const w = k.weights("w", {3, 16}), b = k.bias("b", 3), out = k.act("layer", {1, 3});
             k.op(FULLY_CONNECTED, {in, w, b}, out, FullyConnectedOptions, {tflw::i8(0, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"MAX_POOL_2D",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 2, 2, 4});
             k.op(MAX_POOL_2D, {in}, out, Pool2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"AVERAGE_POOL_2D",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 2, 2, 4});
             k.op(AVERAGE_POOL_2D, {in}, out, Pool2DOptions,
                  {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"CONCATENATION",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const a = k.conv("a", in, 2), b = k.conv("b", in, 2);
             int32_t const out = k.act("layer", {1, 4, 4, 4}, 0.1f, 128);
             k.op(CONCATENATION, {a, b}, out, ConcatenationOptions, {tflw::i32(0, 3), tflw::i8(1, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"ADD",
         [](Maker& k) {
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(ADD, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         },
         true, true},
        {"MUL",
         [](Maker& k) {
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(MUL, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         },
         false, true},
        {"MAXIMUM",
         [](Maker& k) {
             int32_t const a = k.act("a", {1, 4, 4, 4}), b = k.act("b", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(MAXIMUM, {a, b}, out);
             k.m.inputs = {a, b};
             k.m.outputs = {out};
         },
         false, true},
        {"RESHAPE",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 1, 1, 4});
             int32_t const c = k.act("c", {1, 1, 1, 4}, 0.1f, 128);
             int32_t const w = k.weights("w", {4, 1, 1, 4}), b = k.bias("b", 4);
             k.op(CONV_2D, {in, w, b}, c, Conv2DOptions, {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)});
             int32_t const shape = k.m.add(tflw::int32Values("shape", {2}, {1, 4}));
             int32_t const out = k.act("layer", {1, 4}, 0.1f, 128);
             k.op(RESHAPE, {c, shape}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"SOFTMAX",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const c = k.conv("c", in);
             int32_t const out = k.act("layer", {1, 4, 4, 4}, 1.0f / 256, 0);
             k.op(SOFTMAX, {c}, out, SoftmaxOptions, {tflw::f32(0, 1.0f)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"RELU",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4});
             k.op(RELU, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"RELU6",
         [](Maker& k) {
             // The output range a converter gives a ReLU6: [0, 6] over the bytes.
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 6.0f / 255, 0);
             k.op(RELU6, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, false},
        {"LOGISTIC",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 1.0f / 256, 0);
             k.op(LOGISTIC, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         false, false},
        {"TANH",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4}), out = k.act("layer", {1, 4, 4, 4}, 1.0f / 128, 128);
             k.op(TANH, {in}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         false, false},
        {"PAD",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const pads = k.m.add(tflw::int32Values("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}));
             int32_t const out = k.act("layer", {1, 6, 6, 4});
             k.op(PAD, {in, pads}, out);
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
        {"SPLIT",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const axis = k.m.add(tflw::int32Values("axis", {}, {3}));
             int32_t const a = k.act("layer", {1, 4, 4, 2}), b = k.act("layer_b", {1, 4, 4, 2});
             k.m.operators.push_back(tflw::Operator{SPLIT, "", {axis, in}, {a, b}, SplitOptions, {tflw::i32(0, 2)}});
             k.m.inputs = {in};
             k.m.outputs = {a, b};
         },
         true, true},
        {"MEAN",
         [](Maker& k) {
             int32_t const in = k.act("in", {1, 4, 4, 4});
             int32_t const axes = k.m.add(tflw::int32Values("axes", {2}, {1, 2}));
             int32_t const out = k.act("layer", {1, 4}, 0.02f, 100);
             k.op(MEAN, {in, axes}, out, ReducerOptions, {tflw::i8(0, 0)});
             k.m.inputs = {in};
             k.m.outputs = {out};
         },
         true, true},
    };
    return table;
}

// "" when the model compiled, else the message it was refused with.
std::string compileOutcome(Row const& row, bool quantised)
{
    Maker k{quantised, {}};
    row.build(k);
    std::vector<uint8_t> const file = tflw::write(k.m);
    LogCapture quiet(Logging::kOff);
    try {
        auto imported = QELM::tflite::importBuffer(file.data(), file.size());
        QELM::Compilation compilation;
        NPU::Code code;
        int const result = compilation.run(code, imported.network.get());
        if (result != QELM::Compilation::kSuccess)
            return "result " + std::to_string(result);
        return "";
    } catch (std::exception const& e) {
        return e.what();
    }
}

class TfliteCapability : public testing::TestWithParam<Row> {};

TEST_P(TfliteCapability, CompilesOrIsRefusedAsTheTableSays)
{
    Row const& row = GetParam();
    for (bool quantised : {true, false}) {
        SCOPED_TRACE(quantised ? "uint8 file (quantised path)" : "float file (fixed-point path)");
        std::string const outcome = compileOutcome(row, quantised);
        bool const compiles = quantised ? row.compilesQuantised : row.compilesFixedPoint;
        if (compiles) {
            EXPECT_EQ(outcome, "") << "refused, while the table says compiled";
        } else {
            EXPECT_NE(outcome, "") << "compiled, while the table says refused";
            if (!quantised && row.compilesQuantised) {
                EXPECT_THAT(outcome, HasSubstr("'layer'"));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operators, TfliteCapability, testing::ValuesIn(rows()),
                         [](testing::TestParamInfo<Row> const& info) { return std::string(info.param.name); });

} // namespace
