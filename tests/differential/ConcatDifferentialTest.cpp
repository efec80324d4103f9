// Concatenations whose inputs arrive in other quantisations than their
// output: compiled, run by the reference executor, and compared with the
// in-test TFLite CONCATENATION, which requantises every such input.
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUGraph.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"
#include "GraphOrder.h"
#include "TfliteReference.h"
#include "ConcatReference.h"

using namespace tfref;

namespace {

enum OptionsType : uint8_t { kConvOptions = 1, kPoolOptions = 5, kConcatenationOptions = 10 };

// Per-tensor scale and zero point given to each activation tensor the builders add.
struct Q {
    float scale;
    int64_t zp;
};

// A small model written one operator at a time, with its inputs' values.
struct Net {
    tflw::Model model;
    std::vector<std::vector<uint8_t>> inputs;
    // Fixed seed: each case draws the same inputs, weights and biases on every run. Builder calls
    // draw in turn, so reordering a case's calls changes its values.
    std::mt19937 rng{12};

    // Adds a network input and draws one uniform byte, 0 to 255, per element. Values are kept in
    // the order added, matching model.inputs, and compileAndRun pairs them by that index.
    int32_t input(std::string const& name, std::vector<int32_t> shape, Q q)
    {
        int32_t const t = model.add(tflw::activation(name, shape, q.scale, q.zp));
        model.inputs.push_back(t);
        // Element count is the product of the shape; {1, 4, 4, 3} gives 48.
        std::size_t count = 1;
        for (int32_t e : shape)
            count *= static_cast<std::size_t>(e);
        std::vector<uint8_t> values(count);
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& v : values)
            v = static_cast<uint8_t>(byte(rng));
        inputs.push_back(values);
        return t;
    }

    std::vector<int32_t> const& shapeOf(int32_t t) const { return model.tensors[static_cast<std::size_t>(t)].shape; }

    // 1x1 convolution, weights spread around zero point 128 at scale `weightScale`.
    int32_t conv(int32_t in, int outChannels, float weightScale, Q out)
    {
        std::vector<int32_t> s = shapeOf(in);
        // NHWC, so index 3 is the channel count.
        int const c = s[3];
        // Weight tensor {outChannels, 1, 1, c}, named by the operator count so each convolution's
        // weights get their own name.
        tflw::Tensor w = tflw::activation("w" + std::to_string(model.operators.size()), {outChannels, 1, 1, c},
                                          weightScale, 128);
        // Weights stay within six steps of the zero point, so real weights lie in ±6 ·
        // weightScale; at 0.5 that is ±3.
        std::uniform_int_distribution<int> weight(128 - 6, 128 + 6);
        // One byte per weight: outChannels · c, for example 4 × 3 = 12.
        w.data.resize(static_cast<std::size_t>(outChannels * c));
        for (auto& v : w.data)
            v = static_cast<uint8_t>(weight(rng));
        int32_t const wi = model.add(w);
        std::uniform_int_distribution<int> bias(-300, 300);
        std::vector<int32_t> b(static_cast<std::size_t>(outChannels));
        for (auto& v : b)
            v = bias(rng);
        int32_t const bi = model.add(tflw::int32Values("b" + std::to_string(model.operators.size()), {outChannels}, b));
        // Only the channel count changes; N, H and W are copied from the input.
        s[3] = outChannels;
        int32_t const o = model.add(tflw::activation("conv" + std::to_string(model.operators.size()), s, out.scale, out.zp));
        // VALID padding with a 1×1 kernel keeps H and W as set in s, and the fused activation is
        // NONE.
        model.operators.push_back(tflw::Operator{kConv, "", {in, wi, bi}, {o}, kConvOptions,
                                                 {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, NONE),
                                                  tflw::i32(4, 1), tflw::i32(5, 1)}});
        return o;
    }

    // 2x2 stride 1 SAME max pool; the output keeps the input's quantisation.
    int32_t maxPool(int32_t in)
    {
        tflw::Tensor const& t = model.tensors[static_cast<std::size_t>(in)];
        // The output takes the input's scale and zero point, so the pool itself never requantises,
        // and its branch reaches the concatenation at the input's quantisation.
        int32_t const o = model.add(tflw::activation("pool" + std::to_string(model.operators.size()), t.shape,
                                                     t.quant.scale[0], t.quant.zeroPoint[0]));
        // SAME padding at stride one keeps H and W, so the pool's output can join same-sized
        // branches.
        model.operators.push_back(tflw::Operator{kMaxPool, "", {in}, {o}, kPoolOptions,
                                                 {tflw::i8(0, SAME), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 2),
                                                  tflw::i32(4, 2), tflw::i8(5, NONE)}});
        return o;
    }

    int32_t concat(std::vector<int32_t> const& ins, Q out)
    {
        // Output channels are the inputs' sum; the first case joins 4 convolution channels and 3
        // pooled channels into 7.
        std::vector<int32_t> s = shapeOf(ins[0]);
        s[3] = 0;
        for (int32_t i : ins)
            s[3] += shapeOf(i)[3];
        int32_t const o = model.add(tflw::activation("cat", s, out.scale, out.zp));
        model.operators.push_back(
            tflw::Operator{kConcatenation, "", ins, {o}, kConcatenationOptions, {tflw::i32(0, 3), tflw::i8(1, NONE)}});
        // The concatenation becomes the model's only output, which the test reads as outputs[0].
        model.outputs = {o};
        return o;
    }
};

// Compiles the model, runs it on its inputs and returns the output in NHWC;
// a compile or run failure is a test failure.
std::vector<uint8_t> compileAndRun(Net const& net, uint32_t soc)
{
    LogCapture quiet(Logging::kOff);
    // The options are a shared instance: they are reset before each compile so that one run's
    // settings do not carry into the next, then the SoC is set before compiling.
    QELM::CompileOptions::GetInstance().reset();
    std::vector<uint8_t> const bytes = tflw::write(net.model);
    QELM::tflite::ImportResult imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
    QELM::CompileOptions::GetInstance().socType = soc;
    QELM::Compilation compilation;
    NPU::Code code;
    int const rc = compilation.run(code, imported.network.get());
    // A nonzero return code or a missing compiled object both throw, and the test reports either
    // one as a failure.
    if (rc != QELM::Compilation::kSuccess || !compilation.cgObject())
        throw std::runtime_error("compilation returned " + std::to_string(rc));
    QELM::Reference::Executor executor(*compilation.cgObject());
    std::vector<QELM::Reference::Tensor> in;
    // Each input goes from model NHWC to graph order. Only H, W and C are passed, and every case
    // here uses N = 1.
    for (std::size_t k = 0; k < net.inputs.size(); ++k) {
        std::vector<int32_t> const s = net.shapeOf(net.model.inputs[k]);
        in.push_back(toGraphOrder(net.inputs[k], s[1], s[2], s[3]));
    }
    std::vector<QELM::Reference::Tensor> const out = executor.run(in);
    // Exactly one output is expected, the concatenation's.
    if (out.size() != 1)
        throw std::runtime_error("the graph has " + std::to_string(out.size()) + " outputs");
    // Returned in model order so it lines up byte for byte with the reference's values.
    return toModelOrder(out[0]);
}

struct Case {
    char const* what;
    std::function<void(Net&)> build;
    // Steps the NPU may differ by: 0 where every multiplier is a power of two
    // not below 1 for a convolution (the runtime then rounds once, as the NPU
    // does) and any power of two for a requantising copy; 1 where one side
    // rounds twice or the slope's rounding (below half a step over the input
    // range) can tip a value.
    int tolerance;
};

// Makes gtest print a case's description rather than its bytes.
void PrintTo(Case const& c, std::ostream* os) { *os << c.what; }

class ConcatRescale : public testing::TestWithParam<Case> {};

TEST_P(ConcatRescale, AgreesWithTheRuntimeOnEverySoc)
{
    // A fresh Net per parameter, so the random generator restarts at its seed for every case.
    Net net;
    GetParam().build(net);
    // The reference runs the whole model, and the concatenation's output tensor is picked by
    // index.
    tfref::Run const ref = runModel(net.model, net.inputs);
    std::vector<uint8_t> const expected = ref.tensors[static_cast<std::size_t>(net.model.outputs[0])].values;
    ASSERT_FALSE(expected.empty());
    // Both SoCs must match the same expected bytes within the same tolerance.
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("SOC" + std::to_string(soc));
        std::vector<uint8_t> got;
        try {
            got = compileAndRun(net, soc);
        } catch (std::exception const& e) {
            // FAIL returns from the test body, so a failure on SoC 0 leaves SoC 1 unchecked.
            FAIL() << e.what();
        }
        // Sizes must match before values are indexed.
        ASSERT_EQ(got.size(), expected.size());
        int worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            int const d = std::abs(int(got[i]) - int(expected[i]));
            // Strict comparison keeps the first index of the largest difference, and only that
            // value is reported.
            if (d > worst) {
                worst = d;
                worstAt = i;
            }
        }
        EXPECT_LE(worst, GetParam().tolerance) << "value " << worstAt << ": NPU " << int(got[worstAt])
                                               << ", runtime " << int(expected[worstAt]);
    }
}

Case const kCases[] = {
    {"a pooling branch at another scale than the concatenation's",
     [](Net& n) {
         // The convolution writes 0.25 / 100 and the pool keeps 0.5 / 128; the concatenation's
         // scale of 1.0 makes the ratios 0.25 and 0.5, both powers of two.
         int32_t const x = n.input("x", {1, 4, 4, 3}, {0.5f, 128});
         int32_t const c = n.conv(x, 4, 0.5f, {0.25f, 100});
         int32_t const p = n.maxPool(x);
         n.concat({c, p}, {1.0f, 120});
     },
     0},
    {"a network input at another scale and zero point",
     [](Net& n) {
         // Input a already has the output's quantisation and is copied; b has ratio 0.25 / 0.5 =
         // 0.5.
         int32_t const a = n.input("a", {1, 2, 2, 2}, {0.5f, 128});
         int32_t const b = n.input("b", {1, 2, 2, 3}, {0.25f, 100});
         n.concat({a, b}, {0.5f, 128});
     },
     0},
    {"a convolution at the concatenation's scale with another zero point",
     [](Net& n) {
         int32_t const x = n.input("x", {1, 3, 3, 2}, {0.5f, 128});
         // Ratio 1, so only the zero point shifts, by 128 − 10; x is copied.
         int32_t const c = n.conv(x, 3, 1.0f, {0.5f, 10});
         n.concat({c, x}, {0.5f, 128});
     },
     0},
    {"a convolution whose range holds the concatenation's writes the concatenation's quantisation",
     [](Net& n) {
         int32_t const x = n.input("x", {1, 3, 3, 2}, {0.5f, 128});
         // Ratio 0.5 / 0.25 = 2 from the convolution into the concatenation.
         int32_t const c = n.conv(x, 3, 0.25f, {0.5f, 128});
         n.concat({c, x}, {0.25f, 120});
     },
     // One rounding where the runtime rounds twice (the convolution's, then the concatenation's).
     1},
    {"a convolution also read by another branch keeps its own quantisation there",
     [](Net& n) {
         int32_t const x = n.input("x", {1, 4, 4, 2}, {0.5f, 128});
         // The pool reads c and keeps 0.25 / 90, so both concatenated branches arrive at ratio
         // 0.5.
         int32_t const c = n.conv(x, 3, 0.5f, {0.25f, 90});
         int32_t const p = n.maxPool(c);
         n.concat({c, p}, {0.5f, 128});
     },
     0},
    {"a network input at a scale ratio that is no power of two",
     [](Net& n) {
         // Ratio 0.3 / 0.5 = 0.6, which is no power of two, hence tolerance 1.
         int32_t const a = n.input("a", {1, 3, 3, 1}, {0.3f, 100});
         int32_t const b = n.input("b", {1, 3, 3, 2}, {0.5f, 128});
         n.concat({a, b}, {0.5f, 128});
     },
     1},
};

// Parameter names use the index, since the descriptions contain spaces that gtest does not allow
// in names.
INSTANTIATE_TEST_SUITE_P(Cases, ConcatRescale, testing::ValuesIn(kCases),
                         [](testing::TestParamInfo<Case> const& info) { return "case" + std::to_string(info.index); });

// The reference itself, on numbers worked by hand.
TEST(ConcatReference, CopiesItsOwnQuantisationAndRequantisesTheRest)
{
    Tensor a;
    a.h = a.w = 1;
    a.c = 1;
    a.values = {200};
    Tensor b;
    b.h = b.w = 1;
    b.c = 2;
    b.values = {101, 0};
    // b at 0.25 / 100 into 0.5 / 128: (101 − 100)·0.5 = 0.5 rounds away to 1 → 129;
    // (0 − 100)·0.5 = −50 → 78. a is copied.
    Tensor const out = concatenateChannels({&a, &b}, {{0.5f, 128}, {0.25f, 100}}, {0.5f, 128});
    // One channel from a plus two from b; a's value comes first because it is the first input.
    EXPECT_EQ(out.c, 3);
    EXPECT_EQ(out.values, (std::vector<uint8_t>{200, 129, 78}));
}

} // namespace
