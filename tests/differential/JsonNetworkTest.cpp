// Small JSON networks (docs/network-format.md) on the quantised path,
// compiled and run by the reference executor against the runtime's
// arithmetic: a Dropout between two convolutions, 8x8 pools that the
// compiler may split, and the activations it must refuse; and a grouped
// convolution on both paths against the grouped sums worked out here.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUGraph.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "ReferenceExecutor.h"
#include "TfliteReference.h"

using namespace test_support;

namespace {

// Keeps the imported network in the same object as the compilation that was run on a raw pointer
// to it, so the network lasts as long as the compiled graph the tests read.
struct CompiledJson {
    std::shared_ptr<QELM::NNNetwork> network;
    QELM::Compilation compilation;
};

// The compiled network, or null with the refusal in `refusal`.
std::unique_ptr<CompiledJson> compileJson(json const& doc, std::string& refusal)
{
    // Silences logging for the whole call, so refused layers do not fill the test output.
    LogCapture quiet(Logging::kOff);
    auto c = std::make_unique<CompiledJson>();
    // The import is outside the try, so an import exception reaches the test as an error instead
    // of becoming a refusal.
    c->network = qelm::netjson::importText(doc.dump(), "net.json", ".");
    NPU::Code code;
    try {
        // A nonzero code or a missing graph object counts as a refusal. Only std::runtime_error is
        // caught, and its message is the text the refusal tests search for a layer name; any other
        // exception reaches the test.
        int const rc = c->compilation.run(code, c->network.get());
        if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject()) {
            refusal = "compilation returned " + std::to_string(rc);
            return nullptr;
        }
    } catch (std::runtime_error const& e) {
        refusal = e.what();
        return nullptr;
    }
    return c;
}

// Runs the one-input, one-output graph on N,C,H,W codes.
QELM::Reference::Tensor runGraph(CompiledJson const& c, std::vector<int> const& nchw, std::vector<uint8_t> values)
{
    // Built from the graph alone, so it runs with the executor's default arithmetic. The grouped
    // test below chooses its arithmetic instead.
    QELM::Reference::Executor executor(*c.compilation.cgObject());
    QELM::Reference::Tensor in;
    // nchw gives N, C, H, W, and values must hold their product in that order.
    in.shape = NN::Feature::Shape(uint32_t(nchw[0]), uint32_t(nchw[1]), uint32_t(nchw[2]), uint32_t(nchw[3]));
    in.values = std::move(values);
    std::vector<QELM::Reference::Tensor> out = executor.run({in});
    // Throwing here, rather than returning an empty tensor, makes the test fail at once instead of
    // comparing against nothing.
    if (out.size() != 1)
        throw std::runtime_error("the graph has " + std::to_string(out.size()) + " outputs");
    return out[0];
}

// A fixed byte pattern: (i*step + i/7) mod 256. The i/7 term shifts the sequence every seven
// values so it does not simply repeat step by step. With step 37, i = 0, 1, 2 give 0, 37, 74, and
// i = 7 gives (259 + 1) mod 256 = 4.
std::vector<uint8_t> codes(std::size_t n, int step)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * static_cast<std::size_t>(step) + i / 7) % 256);
    return v;
}

// N,H,W,C codes of an N,C,H,W buffer, for the runtime's kernels.
tfref::Tensor channelsLast(QELM::Reference::Tensor const& t)
{
    // Batch is taken as 1, which every graph here has.
    int const c = int(t.shape.s1), h = int(t.shape.s2), w = int(t.shape.s3);
    tfref::Tensor out{1, h, w, c, std::vector<uint8_t>(t.values.size())};
    for (int ch = 0; ch < c; ++ch)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.values[std::size_t((y * w + x) * c + ch)] = t.values[std::size_t((ch * h + y) * w + x)];
    return out;
}

// ---- Dropout ----

// input [1, 4, 4, 3] -> conv1 1x1, 4 channels -> (Dropout) -> conv2 1x1, 2 channels.
json convolutionPair(bool dropout)
{
    // conv1's output quantisation (0.04, 60) is the same as conv2's input and the Dropout's input
    // and output. Removing the Dropout therefore changes no scale the convolutions see.
    json conv1 = convolutionLayer("conv1", "input", "VALID", {4, 3, 1, 1}, countingValues(12, 7),
                                  {{"input", quant(0.02, 128)}, {"weight", quant(0.05, 3)}, {"output", quant(0.04, 60)}});
    conv1["bias"] = {{"data", {100, -50, 0, 25}}};
    json conv2 = convolutionLayer("conv2", dropout ? "drop" : "conv1", "VALID", {2, 4, 1, 1}, countingValues(8, 5),
                                  {{"input", quant(0.04, 60)}, {"weight", quant(0.1, 2)}, {"output", quant(0.08, 90)}});
    conv2["bias"] = {{"data", {-30, 40}}};
    // The input layer's quantisation matches conv1's declared input, so no requantisation sits
    // between them.
    json layers = {inputLayer("input", {1, 4, 4, 3}, quant(0.02, 128)), conv1};
    // The Dropout carries the same quantisation on both sides, so the only difference between the
    // two documents is the extra layer and conv2's input name.
    if (dropout)
        layers.push_back({{"name", "drop"},
                          {"type", "Dropout"},
                          {"inputs", {"conv1"}},
                          {"outputs", {"drop"}},
                          {"quant", {{"input", quant(0.04, 60)}, {"output", quant(0.04, 60)}}}});
    layers.push_back(conv2);
    json doc = networkDocument(quantisedOptions(), layers);
    // The pair leaves kernel facts to setKernelInfo, unlike groupedConvolution below, which states
    // them itself.
    doc["prepare"] = {{"setKernelInfo", true}};
    return doc;
}

TEST(JsonNetwork, DropoutBetweenConvolutionsComputesWhatTheConvolutionsAloneCompute)
{
    std::string refusal;
    auto const withDropout = compileJson(convolutionPair(true), refusal);
    ASSERT_TRUE(withDropout) << refusal;
    auto const without = compileJson(convolutionPair(false), refusal);
    ASSERT_TRUE(without) << refusal;
    // 48 codes fill the 1x3x4x4 input in N,C,H,W order.
    std::vector<uint8_t> const input = codes(48, 37);
    // The graph without Dropout supplies the expected values, so any change the Dropout makes
    // shows up as an exact code difference.
    QELM::Reference::Tensor const expected = runGraph(*without, {1, 3, 4, 4}, input);
    QELM::Reference::Tensor const actual = runGraph(*withDropout, {1, 3, 4, 4}, input);
    EXPECT_EQ(actual.values, expected.values);
    // The values depend on the input: a graph ignoring it would not pass.
    EXPECT_NE(std::count(expected.values.begin(), expected.values.end(), expected.values[0]),
              std::ptrdiff_t(expected.values.size()));
}

// ---- 8x8 pools ----

struct BigPoolCase {
    char const* what;
    char const* poolType;
    int extent;  // of the square input
    int stride;
    // 1 means the compiler kept a single 8x8 pooling; 2 means it split the pool into two.
    std::size_t pools;  // pooling operations in the compiled graph
    // 0 demands equality. A split average rounds once in each pool, which can move a code by one
    // step.
    int tolerance;      // steps from the runtime's one-rounding result
};

// Stored N,C,H,W (shape layout 0), where the window is [1, 1, 8, 8].
json bigPool(BigPoolCase const& c)
{
    json options = quantisedOptions();
    // Layout 0 stores N,C,H,W, matching the 1, 2, extent, extent shape given to the input.
    options["shapeLayout"] = 0;
    // Input and output share scale 0.1 and zero point 0, so graph codes compare directly with the
    // runtime kernels' codes.
    return networkDocument(options, {inputLayer("input", {1, 2, c.extent, c.extent}, quant(0.1, 0)),
                                     {{"name", "pool"},
                                      {"type", "Pooling"},
                                      {"inputs", {"input"}},
                                      {"outputs", {"pool"}},
                                      {"poolType", c.poolType},
                                      {"kernel", {1, 1, 8, 8}},
                                      {"strides", {1, 1, c.stride, c.stride}},
                                      {"quant", {{"input", quant(0.1, 0)}, {"output", quant(0.1, 0)}}}}});
}

void PrintTo(BigPoolCase const& c, std::ostream* os) { *os << c.what; }

class BigPool : public testing::TestWithParam<BigPoolCase> {};

TEST_P(BigPool, SplitOnlyWhereTheTwoPoolsCoverTheSameWindows)
{
    BigPoolCase const& c = GetParam();
    std::string refusal;
    auto const compiled = compileJson(bigPool(c), refusal);
    ASSERT_TRUE(compiled) << refusal;
    std::size_t pools = 0;
    // Visits each operation node. A node counts as a pool when its parameter block is an
    // NPU::Op::Pooling.
    compiled->compilation.cgObject()->iter([&](NPU::Graph::Op::Node const& node) {
        pools += dynamic_cast<NPU::Op::Pooling const*>(&node.param()) != nullptr;
    });
    EXPECT_EQ(pools, c.pools) << c.what;

    // Two channels of extent squared codes with step 97, spread widely so that averages and maxima
    // differ across windows.
    std::vector<uint8_t> const input = codes(std::size_t(2 * c.extent * c.extent), 97);
    QELM::Reference::Tensor in{NN::Feature::Shape(1, 2, uint32_t(c.extent), uint32_t(c.extent)), input};
    tfref::Window win;
    win.kernelH = win.kernelW = 8;
    win.strideH = win.strideW = c.stride;
    // With no padding the output side is (extent - 8)/stride + 1. That gives 2 for 9x9 stride 1, 3
    // for 12x12 stride 2, 2 for 16x16 stride 8 and 1 for 8x8.
    win.padding = tfref::VALID;
    bool const average = std::string(c.poolType) == "AvgPool";
    // The runtime kernels take N,H,W,C, so both the expected and the actual side pass through
    // channelsLast.
    tfref::Tensor const expected =
        average ? tfref::averagePool(channelsLast(in), win, {}) : tfref::maxPool(channelsLast(in), win, {});
    tfref::Tensor const actual = channelsLast(runGraph(*compiled, {1, 2, c.extent, c.extent}, input));
    // Checked first so the loop below can index both vectors.
    ASSERT_EQ(actual.values.size(), expected.values.size()) << c.what;
    int worst = 0;
    for (std::size_t i = 0; i < actual.values.size(); ++i)
        worst = std::max(worst, std::abs(int(actual.values[i]) - int(expected.values[i])));
    EXPECT_LE(worst, c.tolerance) << c.what;
}

// Splits are expected only where windows tile the input (stride 8) or there is one window. A split
// max is exact because a max of maxes is the max; a split average rounds twice, so the tolerance
// is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BigPool,
    testing::Values(BigPoolCase{"8x8 stride 1 average on 9x9: overlapping windows, kept", "AvgPool", 9, 1, 1, 0},
                    BigPoolCase{"8x8 stride 2 max on 12x12: kept", "MaxPool", 12, 2, 1, 0},
                    BigPoolCase{"8x8 stride 8 max on 16x16: split, exact", "MaxPool", 16, 8, 2, 0},
                    BigPoolCase{"8x8 stride 8 average on 16x16: split, two roundings", "AvgPool", 16, 8, 2, 1},
                    BigPoolCase{"8x8 stride 1 average on 8x8, one window: split, two roundings", "AvgPool", 8, 1, 2,
                                1}));

// ---- grouped convolution ----

// input [1, 2, 2, 4] -> 1x1 convolution of group 2, 6 outputs: outputs 0-2
// read input channels 0-1, outputs 3-5 channels 2-3. Quantised: every scale
// 0.5 but the output's 0.25, zero points 128, so the multiplier is 1;
// fixed-point: weights 8k / 256, everything at 2^-8.
json groupedConvolution(bool quantised, uint32_t soc, std::vector<int> const& steps)
{
    json weights = json::array();
    for (int k : steps)
        weights.push_back(quantised ? json(128 + k) : json(k * 8 / 256.0));
    json conv = convolutionLayer("grouped", "input", "VALID", {6, 2, 1, 1}, weights,
                                 {{"input", quant(0.5, 128)}, {"weight", quant(0.5, 128)}, {"output", quant(0.25, 128)}});
    // Kernel facts as the file states them: setKernelInfo would take the group as 1.
    conv["group"] = 2;
    conv["inputChannels"] = 4;
    conv["outputChannels"] = 6;
    conv["kernelSize"] = {1, 1};
    json options = quantisedOptions();
    // The fixed-point path replaces the options, drops every quant block and stores float32
    // weights.
    if (!quantised) {
        options = {{"framework", "qtensorflow"}, {"inputKind", 0}, {"shapeLayout", 1}, {"bitWidth", 8}};
        conv.erase("quant");
        conv["weights"]["dtype"] = "float32";
    }
    options["soc"] = soc;
    json doc = networkDocument(options, {inputLayer("input", {1, 2, 2, 4}, quant(0.5, 128)), conv});
    if (!quantised)
        doc["layers"][0].erase("quant");
    // The output shape is given as N,H,W,C: 2x2 positions with 6 channels.
    doc["layers"][1]["shapes"] = {{"grouped", {1, 2, 2, 6}}};
    doc["prepare"] = {{"setKernelInfo", false}};
    return doc;
}

TEST(JsonNetwork, GroupedConvolutionComputesEachGroupOverItsOwnInputChannels)
{
    // Row-major [6, 2]: output o's weights for its two group inputs are steps[2o] and steps[2o +
    // 1].
    std::vector<int> const steps = {3, -2, 1, -3, 2, 2, -1, 3, 2, -2, -3, 1};  // [6, 2] weights
    for (bool const quantised : {true, false})
        for (uint32_t soc = 0; soc <= 3; ++soc) {
            SCOPED_TRACE(std::string(quantised ? "quantised" : "fixed-point") + " SOC" + std::to_string(soc));
            std::string refusal;
            auto const compiled = compileJson(groupedConvolution(quantised, soc, steps), refusal);
            ASSERT_TRUE(compiled) << refusal;
            // N,C,H,W input codes of both signs about the zero point (quantised) or 0.
            std::vector<int> x(16);
            std::vector<uint8_t> bytes;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // ((i*7 + 5) mod 13) - 6 lies in -6..6, scaled to -24..24 about code 128 or
                // -96..96 as int8. For i = 0 this gives -1, so -4 or -16.
                x[i] = static_cast<int>((i * 7 + 5) % 13) - 6;
                x[i] *= quantised ? 4 : 16;
                bytes.push_back(static_cast<uint8_t>(quantised ? 128 + x[i] : x[i]));
            }
            QELM::Reference::Executor executor(*compiled->compilation.cgObject(),
                                               quantised ? QELM::Reference::Arithmetic::Quantised
                                                         : QELM::Reference::Arithmetic::FixedPoint8);
            // The bytes are already N,C,H,W: index channel*4 + p, with p = y*2 + x.
            QELM::Reference::Tensor in{NN::Feature::Shape(1, 4, 2, 2), bytes};
            std::vector<QELM::Reference::Tensor> const out = executor.run({in});
            ASSERT_EQ(out.size(), 1u);
            ASSERT_EQ(out[0].values.size(), 24u);
            // o/3 picks the group, and group g reads input channels 2g and 2g + 1. For o = 4 that
            // is channels 2 and 3 with weights steps[8] = 2 and steps[9] = -2.
            for (int o = 0; o < 6; ++o)
                for (int p = 0; p < 4; ++p) {
                    // Quantised: 0.5x times 0.5k over output scale 0.25 gives x*k code steps.
                    // Fixed-point: x/256 times 8k/256, kept at 2^-8, is 8xk/256, hence the factor
                    // 8 and the shift by 8.
                    int acc = 0;
                    for (int gi = 0; gi < 2; ++gi)
                        acc += x[std::size_t((o / 3 * 2 + gi) * 4 + p)] * steps[std::size_t(o * 2 + gi)] *
                               (quantised ? 1 : 8);
                    // Quantised: code 128 + acc. Fixed-point: acc / 256 to nearest, halves away from 0.
                    int const v = quantised ? std::clamp(128 + acc, 0, 255)
                                            : std::clamp(acc >= 0 ? (acc + 128) >> 8 : -((-acc + 128) >> 8), -128, 127);
                    // Output codes are N,C,H,W, so channel o at position p is at o*4 + p.
                    // Fixed-point bytes are read as int8.
                    int const got = quantised ? int(out[0].values[std::size_t(o * 4 + p)])
                                              : int(int8_t(out[0].values[std::size_t(o * 4 + p)]));
                    EXPECT_EQ(got, v) << "output channel " << o << ", position " << p;
                }
        }
}

// ---- refused activations ----

struct RefusedCase {
    char const* what;
    char const* layer;
    std::function<void(json&)> change;  // applied to the pair of convolutions without Dropout
};

void PrintTo(RefusedCase const& c, std::ostream* os) { *os << c.what; }

class RefusedActivation : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedActivation, IsRefusedNamingTheLayer)
{
    RefusedCase const& c = GetParam();
    // Every change starts from the pair without Dropout, which compiles as the Dropout test shows.
    json doc = convolutionPair(false);
    c.change(doc);
    std::string refusal;
    EXPECT_FALSE(compileJson(doc, refusal)) << c.what;
    // The layer name must appear in double quotes, so a name that merely occurs inside other text
    // does not count.
    EXPECT_NE(refusal.find(std::string("\"") + c.layer + "\""), std::string::npos) << c.what << ": " << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedActivation,
    testing::Values(
        RefusedCase{"fused TANH on a convolution", "conv1", [](json& d) { layerNamed(d, "conv1")["fusedActivation"] = 4; }},
        RefusedCase{"fused RELU_N1_TO_1 on a convolution", "conv2",
                    [](json& d) { layerNamed(d, "conv2")["fusedActivation"] = 2; }},
        RefusedCase{"an unknown fused activation code", "conv1",
                    [](json& d) { layerNamed(d, "conv1")["fusedActivation"] = 9; }},
        RefusedCase{"a fused activation on a ReLU layer, which applies none", "relu",
                    [](json& d) {
                        // Inserted at index 2, after the input and conv1 and before conv2, which
                        // is then rewired to read it.
                        d["layers"].insert(d["layers"].begin() + 2,
                                           json{{"name", "relu"},
                                                {"type", "ReLU"},
                                                {"inputs", {"conv1"}},
                                                {"outputs", {"relu"}},
                                                {"fusedActivation", 3},
                                                {"quant", {{"input", quant(0.04, 60)}, {"output", quant(0.04, 60)}}}});
                        layerNamed(d, "conv2")["inputs"] = {"relu"};
                    }},
        RefusedCase{"a PReLU layer", "prelu",
                    [](json& d) {
                        // Placed like the ReLU above, with one slope for each of conv1's 4 output
                        // channels.
                        d["layers"].insert(d["layers"].begin() + 2,
                                           json{{"name", "prelu"},
                                                {"type", "PReLU"},
                                                {"inputs", {"conv1"}},
                                                {"outputs", {"prelu"}},
                                                {"slopes", {0.25, 0.25, 0.25, 0.25}},
                                                {"quant", {{"input", quant(0.04, 60)}, {"output", quant(0.04, 60)}}}});
                        layerNamed(d, "conv2")["inputs"] = {"prelu"};
                    }}));

} // namespace
