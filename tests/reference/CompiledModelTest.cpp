// Tiny quantised TFLite models compiled by the frontend and run by the
// executor; every expected value is worked out by hand from the arithmetic in
// docs/npu-arithmetic.md.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TfliteWriter.h"
#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"

using testing::HasSubstr;

namespace {

enum Opcode : int32_t { ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4,
                        FULLY_CONNECTED = 9, MAX_POOL_2D = 17, RELU = 19, RESHAPE = 22 };
enum OptionsTag : uint8_t { Conv2DOptions = 1, DepthwiseConv2DOptions = 2, Pool2DOptions = 5,
                            FullyConnectedOptions = 8, ConcatenationOptions = 10, AddOptions = 11 };
enum Padding : int64_t { SAME = 0, VALID = 1 };

tflw::Tensor bytes(std::string name, std::vector<int32_t> shape, std::vector<uint8_t> data, float scale, int64_t zp)
{
    tflw::Tensor t = tflw::activation(std::move(name), std::move(shape), scale, zp);
    t.data = std::move(data);
    return t;
}

tflw::Tensor biases(std::string name, std::vector<int32_t> values, float scale)
{
    int32_t const count = static_cast<int32_t>(values.size());
    tflw::Tensor t = tflw::int32Values(std::move(name), {count}, std::move(values));
    t.quantised = true;
    t.quant.scale = {scale};
    t.quant.zeroPoint = {0};
    return t;
}

// One compiled model and its executor.
class Compiled {
public:
    Compiled(tflw::Model const& model, uint32_t soc)
    {
        LogCapture quiet(Logging::kOff);
        std::vector<uint8_t> const file = tflw::write(model);
        auto imported = QELM::tflite::importBuffer(file.data(), file.size());
        QELM::CompileOptions::GetInstance().socType = soc;
        NPU::Code code;
        int const result = _compilation.run(code, imported.network.get());
        if (result != QELM::Compilation::kSuccess)
            throw std::runtime_error("compilation failed with code " + std::to_string(result));
        _network = imported.network;
    }

    NPU::Graph::View const& graph() const { return *_compilation.cgObject(); }

    // Inputs and outputs as TFLite holds them, N,H,W,C.
    std::vector<std::vector<uint8_t>> run(std::vector<std::vector<uint8_t>> const& nhwcInputs) const
    {
        QELM::Reference::Executor executor(graph());
        std::vector<QELM::Reference::Tensor> inputs;
        for (unsigned int i = 0; i < executor.numInputs(); ++i) {
            QELM::Reference::Tensor t;
            t.shape = executor.inputShape(i);
            t.values = reorder(nhwcInputs.at(i), t.shape, true);
            inputs.push_back(std::move(t));
        }
        std::vector<std::vector<uint8_t>> outputs;
        for (auto const& t : executor.run(inputs))
            outputs.push_back(reorder(t.values, t.shape, false));
        return outputs;
    }

private:
    static std::vector<uint8_t> reorder(std::vector<uint8_t> const& v, NN::Feature::Shape const& s, bool toNchw)
    {
        std::size_t const C = s.s1, H = s.s2, W = s.s3;
        if (v.size() != C * H * W)
            throw std::runtime_error("tensor of " + std::to_string(v.size()) + " values for extents " +
                                     std::to_string(C) + "x" + std::to_string(H) + "x" + std::to_string(W));
        std::vector<uint8_t> out(v.size());
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t y = 0; y < H; ++y)
                for (std::size_t x = 0; x < W; ++x) {
                    std::size_t const nchw = (c * H + y) * W + x, nhwc = (y * W + x) * C + c;
                    if (toNchw)
                        out[nchw] = v[nhwc];
                    else
                        out[nhwc] = v[nchw];
                }
        return out;
    }

    QELM::Compilation _compilation;
    std::shared_ptr<QELM::NNNetwork> _network;
};

class CompiledModel : public testing::Test {};

// 1x1 convolution over five pixels of three channels. Input zero point 128,
// weight zero point 120, output zero point 10; scales 0.5 × 0.25 / 0.5 give
// multiplier 1/4 = slope 128 / 2^9. Effective weights o0 (1, -1, 2), o1
// (10, 0, 0); biases 2 and -4.
tflw::Model convolution1x1(int64_t fusedActivation)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 1, 5, 3}, 0.5f, 128));
    int32_t w = m.add(bytes("conv/weights", {2, 1, 1, 3}, {121, 119, 122, 130, 120, 120}, 0.25f, 120));
    int32_t b = m.add(biases("conv/bias", {2, -4}, 0.125f));
    int32_t out = m.add(tflw::activation("conv", {1, 1, 5, 2}, 0.5f, 10));
    m.operators.push_back(tflw::Operator{CONV_2D, "", {in, w, b}, {out}, Conv2DOptions,
                                         {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1),
                                          tflw::i8(3, fusedActivation)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

TEST_F(CompiledModel, ConvolutionSubtractsZeroPointsRoundsHalvesAwayAndSaturates)
{
    // Pixels as x - 128: (0,0,0), (1,0,0), (0,0,-2), (127,-128,127), (-128,127,-128).
    std::vector<uint8_t> const input = {128, 128, 128, 129, 128, 128, 128, 128, 126, 255, 0, 255, 0, 255, 0};
    // o0: acc 2, 3, -2, 511, -509 -> /4 rounded 1, 1, -1, 128, -127 -> +10.
    // o1: acc -4, 6, -4, 1266, -1284 -> -1, 2, -1, 317, -321 -> +10, saturated.
    std::vector<uint8_t> const plain = {11, 9, 11, 12, 9, 9, 138, 255, 0, 0};
    // A fused ReLU on the on-device path clamps at the output zero point 10.
    std::vector<uint8_t> const relu = {11, 10, 11, 12, 10, 10, 138, 255, 10, 10};
    struct Case {
        int64_t fused;
        uint32_t soc;
        std::vector<uint8_t> const* expected;
    } const cases[] = {{0, 0, &plain}, {0, 1, &plain}, {1, 1, &relu}};
    for (Case const& c : cases) {
        SCOPED_TRACE("fused activation " + std::to_string(c.fused) + ", soc " + std::to_string(c.soc));
        Compiled const compiled(convolution1x1(c.fused), c.soc);
        EXPECT_EQ(compiled.run({input}).at(0), *c.expected);
    }
}

// 3x3 depthwise convolution, SAME padding, over a 3x3 image of two channels.
// Channel 0 has every effective weight 1 (a box sum), channel 1 only the
// centre weight 2; the padding reads the input zero point.
TEST_F(CompiledModel, DepthwiseConvolutionPadsWithTheInputZeroPoint)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 3, 3, 2}, 0.5f, 100));
    std::vector<uint8_t> weights(18);
    for (std::size_t k = 0; k < 9; ++k) {
        weights[2 * k] = 51;                  // channel 0: 1
        weights[2 * k + 1] = k == 4 ? 52 : 50; // channel 1: 2 at the centre
    }
    int32_t w = m.add(bytes("dw/weights", {1, 3, 3, 2}, weights, 0.5f, 50));
    int32_t b = m.add(biases("dw/bias", {1, 0}, 0.25f));
    // Multiplier 0.5 × 0.5 / 0.5 = slope 128 / 2^8.
    int32_t out = m.add(tflw::activation("dw", {1, 3, 3, 2}, 0.5f, 100));
    m.operators.push_back(tflw::Operator{DEPTHWISE_CONV_2D, "", {in, w, b}, {out}, DepthwiseConv2DOptions,
                                         {tflw::i8(0, SAME), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 1)}});
    m.inputs = {in};
    m.outputs = {out};

    // x - 100 is v = 1..9 in channel 0 and -v in channel 1.
    std::vector<uint8_t> input;
    for (int v = 1; v <= 9; ++v) {
        input.push_back(static_cast<uint8_t>(100 + v));
        input.push_back(static_cast<uint8_t>(100 - v));
    }
    // Channel 0: box sums 12 21 16 / 27 45 33 / 24 39 28, + bias 1, / 2
    // rounded half away: 7 11 9 / 14 23 17 / 13 20 15, + 100.
    // Channel 1: 2 × -v / 2 = -v, + 100.
    std::vector<uint8_t> const expected = {107, 99, 111, 98, 109, 97, 114, 96, 123, 95,
                                           117, 94, 113, 93, 120, 92, 115, 91};
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("soc " + std::to_string(soc));
        Compiled const compiled(m, soc);
        EXPECT_EQ(compiled.run({input}).at(0), expected);
        // The kernel keeps the value order it was filled in.
        QELM::CompileOptions::GetInstance().kernelLayout ^= 1;
        EXPECT_EQ(compiled.run({input}).at(0), expected);
    }
}

tflw::Model pooling(int32_t opcode, int64_t padding, std::vector<int32_t> inShape, std::vector<int32_t> outShape)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", inShape, 0.5f, 128));
    int32_t out = m.add(tflw::activation("pool", outShape, 0.5f, 128));
    m.operators.push_back(tflw::Operator{opcode, "", {in}, {out}, Pool2DOptions,
                                         {tflw::i8(0, padding), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    m.inputs = {in};
    m.outputs = {out};
    return m;
}

TEST_F(CompiledModel, MaxPoolIgnoresPaddingAndAveragePoolRoundsHalvesUp)
{
    // 2x2/2 SAME over 3x3 pads one row and column after the image; the
    // padding (zero point 128) must not win the maximum.
    Compiled const maxPool(pooling(MAX_POOL_2D, SAME, {1, 3, 3, 1}, {1, 2, 2, 1}), 1);
    EXPECT_EQ(maxPool.run({{10, 200, 30, 40, 50, 60, 70, 80, 90}}).at(0), (std::vector<uint8_t>{200, 60, 80, 90}));

    // 2x2/2 VALID over 4x4: window sums 10, 1, 1019, 31 -> 2.5, 0.25, 254.75, 7.75.
    Compiled const averagePool(pooling(AVERAGE_POOL_2D, VALID, {1, 4, 4, 1}, {1, 2, 2, 1}), 1);
    std::vector<uint8_t> const input = {1, 2, 0, 0, 3, 4, 0, 1, 255, 255, 7, 8, 255, 254, 8, 8};
    EXPECT_EQ(averagePool.run({input}).at(0), (std::vector<uint8_t>{3, 0, 255, 8}));
}

// Two 1x1 convolutions over one input feed a concatenation: each writes its
// channels of the shared base buffer. Scales 1 and zero points 0 make the
// multiplier 1 (slope 256 / 2^8).
TEST_F(CompiledModel, ConcatenationIsTwoConvolutionsWritingSlicesOfOneBuffer)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 1, 2, 2}, 1.f, 0));
    int32_t wa = m.add(bytes("a/weights", {1, 1, 1, 2}, {1, 2}, 1.f, 0));
    int32_t ba = m.add(biases("a/bias", {0}, 1.f));
    int32_t wb = m.add(bytes("b/weights", {2, 1, 1, 2}, {0, 1, 1, 1}, 1.f, 0));
    int32_t bb = m.add(biases("b/bias", {0, 0}, 1.f));
    int32_t a = m.add(tflw::activation("a", {1, 1, 2, 1}, 1.f, 0));
    int32_t b = m.add(tflw::activation("b", {1, 1, 2, 2}, 1.f, 0));
    int32_t out = m.add(tflw::activation("cat", {1, 1, 2, 3}, 1.f, 0));
    auto const conv = [&](int32_t w, int32_t bias, int32_t o) {
        return tflw::Operator{CONV_2D, "", {in, w, bias}, {o}, Conv2DOptions,
                              {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}};
    };
    m.operators.push_back(conv(wa, ba, a));
    m.operators.push_back(conv(wb, bb, b));
    m.operators.push_back(tflw::Operator{CONCATENATION, "", {a, b}, {out}, ConcatenationOptions, {tflw::i32(0, 3)}});
    m.inputs = {in};
    m.outputs = {out};

    Compiled const compiled(m, 1);
    unsigned slices = 0;
    struct Counter : NPU::Graph::Data::Visitor {
        unsigned& n;
        explicit Counter(unsigned& c) : n(c) {}
        void visit(NPU::Graph::Data::FeatureNode const&) override {}
        void visit(NPU::Graph::Data::ChannelSlicedFeatureNode const&) override { ++n; }
    } counter(slices);
    compiled.graph().iter([&counter](NPU::Graph::Data::Node const& node) { node.accept(counter); });
    EXPECT_EQ(slices, 2u);

    // Pixels (1, 2) and (3, 4): a = x0 + 2 x1; b = (x1, x0 + x1).
    EXPECT_EQ(compiled.run({{1, 2, 3, 4}}).at(0), (std::vector<uint8_t>{5, 2, 3, 11, 4, 7}));
}

// A ReLU layer runs as a 1x1 convolution with an identity kernel carrying
// the tensors' zero points and rescale: between two tensors of scale 0.5 and
// zero point 0 it passes every value on (other quantisations are checked in
// tests/differential).
TEST_F(CompiledModel, ReluRunsAsAnIdentityConvolution)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 2, 2, 3}, 0.5f, 0));
    int32_t out = m.add(tflw::activation("relu", {1, 2, 2, 3}, 0.5f, 0));
    m.operators.push_back(tflw::Operator{RELU, "", {in}, {out}, 0, {}});
    m.inputs = {in};
    m.outputs = {out};
    std::vector<uint8_t> const input = {0, 1, 2, 127, 128, 129, 200, 254, 255, 3, 0, 77};
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("soc " + std::to_string(soc));
        Compiled const compiled(m, soc);
        unsigned identityConvolutions = 0;
        compiled.graph().iter([&](NPU::Graph::Op::Node const& op) {
            auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&op.param());
            if (conv && conv->activationType == 1 && conv->kernel && conv->kernel->shape() == NN::Kernel::Shape(3, 3, 1, 1))
                ++identityConvolutions;
        });
        EXPECT_EQ(identityConvolutions, 1u);
        EXPECT_EQ(compiled.run({input}).at(0), input);
    }
}

// The graph as translated, without the compile's completeness check: the
// executor is a guard of its own for graphs that did not pass it.
class Translated {
public:
    Translated(tflw::Model const& model, uint32_t soc)
    {
        LogCapture quiet(Logging::kOff);
        std::vector<uint8_t> const file = tflw::write(model);
        auto imported = QELM::tflite::importBuffer(file.data(), file.size());
        _network = imported.network;
        QELM::CompileOptions::GetInstance().socType = soc;
        QELM::CompileOptions const& options = QELM::CompileOptions::GetInstance();
        _graph = _compilation.generateGraph(_network.get(), options.dataPath, options.dataBitWidth);
        if (!_graph)
            throw std::runtime_error("translation failed");
    }
    NPU::Graph::View const& graph() const { return *_graph; }

private:
    std::shared_ptr<QELM::NNNetwork> _network;
    QELM::Compilation _compilation;
    std::shared_ptr<QELM::NNGraphCgObject> _graph;
};

// An ADD of inputs at 0.5 / zp 128 and 0.25 / zp 100 into 0.75 / zp 128
// rescales both: out = 128 + round((0.5·(a − 128) + 0.25·(b − 100)) / 0.75);
// with RELU the output stops at its zero point.
TEST_F(CompiledModel, AddRescalesBothInputsToTheOutput)
{
    auto addModel = [](int64_t activation) {
        tflw::Model m;
        int32_t a = m.add(tflw::activation("a", {1, 1, 4, 1}, 0.5f, 128));
        int32_t b = m.add(tflw::activation("b", {1, 1, 4, 1}, 0.25f, 100));
        int32_t sum = m.add(tflw::activation("sum", {1, 1, 4, 1}, 0.75f, 128));
        m.operators.push_back(tflw::Operator{ADD, "", {a, b}, {sum}, AddOptions, {tflw::i8(0, activation)}});
        m.inputs = {a, b};
        m.outputs = {sum};
        return m;
    };
    std::vector<uint8_t> const a = {128, 140, 100, 255}, b = {100, 100, 40, 255};
    // (0, 0) -> 128; (6, 0) -> 8 -> 136; (-14, -15) -> -38.67 -> 89; (63.5, 38.75) -> 136.33 -> 264 -> 255.
    std::vector<uint8_t> const none = {128, 136, 89, 255}, relu = {128, 136, 128, 255};
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("soc " + std::to_string(soc));
        EXPECT_EQ(Compiled(addModel(0), soc).run({a, b}).at(0), none);
        EXPECT_EQ(Compiled(addModel(1), soc).run({a, b}).at(0), relu);
    }
}

// A fully connected layer runs as a convolution over its whole input, with
// the input's and the weights' zero points and the requantisation: weights
// all 130 at zp 128 (effective 2), biases 1, 2, 3, multiplier 0.5 × 0.25 / 0.5:
// out[o] = 128 + round((bias[o] + 2·Σ(x − 128)) / 4). A spatial input is
// flattened H, W, C, as the weights are stored.
TEST_F(CompiledModel, FullyConnectedRunsAsAConvolutionOverItsWholeInput)
{
    auto fcModel = [](std::vector<int32_t> inShape, std::vector<uint8_t> weights) {
        tflw::Model m;
        int32_t in = m.add(tflw::activation("input", std::move(inShape), 0.5f, 128));
        int32_t w = m.add(bytes("fc/weights", {3, 4}, std::move(weights), 0.25f, 128));
        int32_t b = m.add(biases("fc/bias", {1, 2, 3}, 0.125f));
        int32_t out = m.add(tflw::activation("fc", {1, 3}, 0.5f, 128));
        m.operators.push_back(tflw::Operator{FULLY_CONNECTED, "", {in, w, b}, {out}, FullyConnectedOptions, {}});
        m.inputs = {in};
        m.outputs = {out};
        return m;
    };
    // Σ(x − 128) = 10 + 0 − 4 + 1 = 7: (1 + 14) / 4 = 3.75 -> 4, 16 / 4 -> 4, 17 / 4 = 4.25 -> 4.
    std::vector<uint8_t> const flat = {138, 128, 124, 129};
    // Weights that single out one input each: output o reads only input o (in H, W, C order), × 2.
    std::vector<uint8_t> picking(12, 128);
    picking[0 * 4 + 0] = 130;
    picking[1 * 4 + 1] = 130;
    picking[2 * 4 + 2] = 130;
    // Input [1, 2, 1, 2] in H, W, C order: (y0, c0) = 138, (y0, c1) = 128, (y1, c0) = 124, (y1, c1) = 129.
    // o0: (1 + 20) / 4 = 5.25 -> 5; o1: (2 + 0) / 4 = 0.5 -> 1; o2: (3 − 8) / 4 = −1.25 -> −1.
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("soc " + std::to_string(soc));
        EXPECT_EQ(Compiled(fcModel({1, 4}, std::vector<uint8_t>(12, 130)), soc).run({flat}).at(0),
                  (std::vector<uint8_t>{132, 132, 132}));
        EXPECT_EQ(Compiled(fcModel({1, 2, 1, 2}, picking), soc).run({flat}).at(0),
                  (std::vector<uint8_t>{133, 129, 127}));
    }
}

// Graphs whose arithmetic the executor cannot state are refused at
// construction, naming the layer and the operation kind. (A compile refuses
// all but the reshape before the backend; these are the graphs as translated.)
TEST_F(CompiledModel, UninterpretableOperationsAreRefusedNamingTheLayer)
{
    // TFLite flattens [1, 2, 2, 2] channel-last; the Reshape operation only
    // carries its target extents.
    tflw::Model reshape;
    {
        int32_t in = reshape.add(tflw::activation("input", {1, 2, 2, 2}, 0.5f, 0));
        int32_t shape = reshape.add(tflw::int32Values("shape", {2}, {1, 8}));
        int32_t out = reshape.add(tflw::activation("flat", {1, 8}, 0.5f, 0));
        reshape.operators.push_back(tflw::Operator{RESHAPE, "", {in, shape}, {out}, 0, {}});
        reshape.inputs = {in};
        reshape.outputs = {out};
    }

    // A float model takes the fixed-point path: biases and shifts, but no
    // slopes or zero points for the quantised arithmetic.
    tflw::Model fixedPoint;
    {
        int32_t in = fixedPoint.add(tflw::floatActivation("input", {1, 3, 3, 3}));
        int32_t w = fixedPoint.add(tflw::constant("conv/weights", {2, 2, 2, 3}, tflw::FLOAT32));
        int32_t b = fixedPoint.add(tflw::constant("conv/bias", {2}, tflw::FLOAT32));
        int32_t out = fixedPoint.add(tflw::floatActivation("conv", {1, 2, 2, 2}));
        fixedPoint.operators.push_back(tflw::Operator{CONV_2D, "", {in, w, b}, {out}, Conv2DOptions,
                                                      {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
        fixedPoint.inputs = {in};
        fixedPoint.outputs = {out};
    }

    struct Case {
        char const* what;
        tflw::Model const* model;
        char const* op;
        char const* problem;
    } const cases[] = {
        {"fixed-point convolution", &fixedPoint, "'conv' (Convolution)", "no slope"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Translated const compiled(*c.model, 1);
        try {
            QELM::Reference::Executor executor(compiled.graph());
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.op));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

// Accumulators past the int32 range: an int8 1x1 convolution over 70000
// channels quantised per output channel, every input code 127 (zp −128: x −
// zx = 255) and every weight −128, so acc = bias − 32640 × 70000 =
// −2 284 800 000 + bias. Input scale 1, weight scales 2^-12, 2^-13, 2^-11 and
// output scale 2^12 give multipliers 2^-24, 2^-25, 2^-23 exactly. Summed in
// 32 bits the accumulators would wrap to positive numbers and saturate.
TEST_F(CompiledModel, ConvolutionSumsBeyondInt32StayExact)
{
    constexpr int32_t kDepth = 70000;
    int32_t const biasValues[] = {0, 1000000000, 2000000000};
    float const weightScales[] = {1.0f / 4096, 1.0f / 8192, 1.0f / 2048};
    int const multiplierShift[] = {24, 25, 23};
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 1, 2, kDepth}, 1.0f, -128, tflw::INT8));
    tflw::Tensor w = tflw::activation("conv/weights", {3, 1, 1, kDepth}, 1.0f, 0, tflw::INT8);
    w.data.assign(3 * kDepth, 0x80);  // −128
    w.quant = tflw::Quant{{weightScales[0], weightScales[1], weightScales[2]}, {0, 0, 0}, 0};
    int32_t wi = m.add(w);
    tflw::Tensor b = tflw::int32Values("conv/bias", {3}, {biasValues[0], biasValues[1], biasValues[2]});
    b.quantised = true;
    b.quant = tflw::Quant{{weightScales[0], weightScales[1], weightScales[2]}, {0, 0, 0}, 0};
    int32_t bi = m.add(b);
    int32_t out = m.add(tflw::activation("conv", {1, 1, 2, 3}, 4096.0f, 72, tflw::INT8));
    m.operators.push_back(tflw::Operator{CONV_2D, "", {in, wi, bi}, {out}, Conv2DOptions,
                                         {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
    m.inputs = {in};
    m.outputs = {out};

    // The executor sees int8 codes + 128: inputs 255 (127), output zero
    // point 200 (72). Pixel 1's first channel is 0 (−128), which takes one
    // 255 × −128 term away.
    std::vector<uint8_t> input(2 * kDepth, 255);
    input[kDepth] = 0;
    std::vector<uint8_t> expected;
    for (int pixel = 0; pixel < 2; ++pixel)
        for (int o = 0; o < 3; ++o) {
            int64_t const acc = int64_t(biasValues[o]) - int64_t(255) * 128 * (kDepth - pixel);
            // Rounded to nearest, halves away from zero.
            int64_t const magnitude =
                ((acc < 0 ? -acc : acc) + (int64_t(1) << (multiplierShift[o] - 1))) >> multiplierShift[o];
            int64_t const v = 200 + (acc < 0 ? -magnitude : magnitude);
            expected.push_back(static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)));
        }
    // −136, −38, −34 from 200, none of them at a bound, so a wrapped sum shows.
    EXPECT_EQ(expected, (std::vector<uint8_t>{64, 162, 166, 64, 162, 166}));
    EXPECT_EQ(Compiled(m, 1).run({input}).at(0), expected);
}

// One compiled graph run from four threads at once, each with its own
// workspace and several runs on it, gives every thread the outputs of a run
// alone. The graph has a strided 3x3 convolution, a depthwise one, a 1x1 one,
// an add and an average pool, so every kind of step shares the executor.
TEST_F(CompiledModel, OneGraphRunsFromFourThreadsAtOnce)
{
    tflw::Model m;
    int32_t in = m.add(tflw::activation("input", {1, 32, 32, 8}, 0.5f, 120));
    auto weights = [](std::string name, std::vector<int32_t> shape, int seed) {
        std::size_t count = 1;
        for (int32_t d : shape)
            count *= static_cast<std::size_t>(d);
        std::vector<uint8_t> v(count);
        for (std::size_t i = 0; i < count; ++i)
            v[i] = static_cast<uint8_t>((i * 37 + static_cast<std::size_t>(seed) * 11) % 251);
        return bytes(std::move(name), std::move(shape), std::move(v), 0.02f, 127);
    };
    auto biasOf = [](std::string name, int count) {
        std::vector<int32_t> v;
        for (int i = 0; i < count; ++i)
            v.push_back(i * 97 - 400);
        return biases(std::move(name), v, 0.01f);
    };
    int32_t c1 = m.add(tflw::activation("c1", {1, 16, 16, 16}, 0.7f, 110));
    m.operators.push_back(tflw::Operator{
        CONV_2D, "", {in, m.add(weights("c1/w", {16, 3, 3, 8}, 1)), m.add(biasOf("c1/b", 16))}, {c1}, Conv2DOptions,
        {tflw::i8(0, SAME), tflw::i32(1, 2), tflw::i32(2, 2)}});
    int32_t d1 = m.add(tflw::activation("d1", {1, 16, 16, 16}, 0.6f, 100));
    m.operators.push_back(tflw::Operator{
        DEPTHWISE_CONV_2D, "", {c1, m.add(weights("d1/w", {1, 3, 3, 16}, 2)), m.add(biasOf("d1/b", 16))}, {d1},
        DepthwiseConv2DOptions, {tflw::i8(0, SAME), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 1)}});
    int32_t p1 = m.add(tflw::activation("p1", {1, 16, 16, 16}, 0.9f, 130));
    m.operators.push_back(tflw::Operator{
        CONV_2D, "", {d1, m.add(weights("p1/w", {16, 1, 1, 16}, 3)), m.add(biasOf("p1/b", 16))}, {p1}, Conv2DOptions,
        {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
    int32_t sum = m.add(tflw::activation("sum", {1, 16, 16, 16}, 1.1f, 125));
    m.operators.push_back(tflw::Operator{ADD, "", {c1, p1}, {sum}, AddOptions, {tflw::i8(0, 0)}});
    int32_t pool = m.add(tflw::activation("pool", {1, 8, 8, 16}, 1.1f, 125));
    m.operators.push_back(tflw::Operator{AVERAGE_POOL_2D, "", {sum}, {pool}, Pool2DOptions,
                                         {tflw::i8(0, VALID), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    m.inputs = {in};
    m.outputs = {pool};
    Compiled const compiled(m, 1);

    QELM::Reference::Executor const executor(compiled.graph());
    constexpr int kThreads = 4, kRuns = 50;
    // A different image per thread, so a workspace shared by mistake shows.
    std::vector<std::vector<QELM::Reference::Tensor>> inputs(kThreads);
    std::vector<std::vector<uint8_t>> alone(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        QELM::Reference::Tensor x;
        x.shape = executor.inputShape(0);
        x.values.resize(8 * 32 * 32);
        for (std::size_t i = 0; i < x.values.size(); ++i)
            x.values[i] = static_cast<uint8_t>((i * (7 + 2 * t) + i / 16) % 256);
        inputs[t] = {x};
        alone[t] = executor.run(inputs[t]).at(0).values;
    }
    for (int t = 1; t < kThreads; ++t)
        ASSERT_NE(alone[t], alone[0]) << "the images must give different outputs";

    std::vector<std::vector<std::vector<uint8_t>>> seen(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto workspace = executor.makeWorkspace();
            // Start together, so that the runs overlap.
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int r = 0; r < kRuns; ++r)
                seen[t].push_back(executor.run(inputs[t], workspace).at(0).values);
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kRuns));
        for (int r = 0; r < kRuns; ++r)
            EXPECT_EQ(seen[t][r], alone[t]) << "thread " << t << ", run " << r;
    }

    // A workspace belongs to the executor that made it.
    QELM::Reference::Executor const other(compiled.graph());
    auto foreign = other.makeWorkspace();
    try {
        executor.run(inputs[0], foreign);
        ADD_FAILURE() << "a foreign workspace was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("another executor"));
    }
}

} // namespace
