// The in-test TFLite reference on its own: the rescale's rounding, the
// padding rule, the depth multiplier, and the real quantised MobileNet
// against the logits a reference runtime produced.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SharedData.h"
#include "TfliteFileReader.h"
#include "TfliteReference.h"

using namespace tfref;

namespace {

TEST(TfliteReferenceRescale, RoundsToNearestAtEachStep)
{
    struct Case {
        int32_t x;
        int exponent;
        int32_t expected;
    } const cases[] = {
        {3, 1, 2}, {-3, 1, -2}, {5, 2, 1}, {6, 2, 2}, {-6, 2, -2}, {-5, 2, -1}, {7, 0, 7}, {-1, 31, 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(roundingDivideByPot(c.x, c.exponent), c.expected) << c.x << " / 2^" << c.exponent;

    int32_t const half = int32_t(1) << 30;  // 0.5 as a 31-bit mantissa
    EXPECT_EQ(roundingDoublingHighMul(3, half), 2);    // 1.5
    EXPECT_EQ(roundingDoublingHighMul(-3, half), -1);  // -1.5: the nudge rounds negative ties up
    EXPECT_EQ(roundingDoublingHighMul(INT32_MIN, INT32_MIN), INT32_MAX);
}

// The two roundings together stay within one step of the exact product.
TEST(TfliteReferenceRescale, MultiplierMatchesTheExactProductWithinOneStep)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> acc(-2000000, 2000000);
    std::uniform_real_distribution<double> logM(-14.0, 0.0);
    for (int i = 0; i < 2000; ++i) {
        double const m = std::exp2(logM(rng));
        int32_t const x = acc(rng);
        FixedMultiplier const f = quantizeMultiplier(m);
        ASSERT_GE(f.mantissa, int32_t(1) << 30);
        EXPECT_LE(std::abs(multiplyByQuantizedMultiplier(x, f) - static_cast<double>(x) * m), 1.0) << x << " * " << m;
    }
}

TEST(TfliteReferencePadding, SameAndValidFollowTheRuntime)
{
    struct Case {
        int in, kernel, stride;
        Padding padding;
        int out, before;
    } const cases[] = {
        {128, 3, 2, SAME, 64, 0},  // total 1: the extra pixel goes after
        {7, 2, 2, SAME, 4, 0},     // total 1
        {8, 5, 1, SAME, 8, 2},     // total 4
        {5, 1, 3, SAME, 2, 0},     // window smaller than the stride: no pad
        {7, 3, 2, VALID, 3, 0},
        {4, 4, 3, VALID, 1, 0},
    };
    for (Case const& c : cases) {
        Axis const a = axis(c.in, c.kernel, c.stride, 1, c.padding);
        EXPECT_EQ(a.out, c.out) << c.in << " " << c.kernel << "/" << c.stride;
        EXPECT_EQ(a.padBefore, c.before) << c.in << " " << c.kernel << "/" << c.stride;
    }
}

TEST(TfliteReferencePooling, AverageCountsOnlyPositionsInsideTheInput)
{
    Tensor const in{1, 2, 2, 1, {1, 2, 3, 4}};
    Window win;
    win.kernelH = win.kernelW = 2;
    Tensor const avg = averagePool(in, win, Range{});
    // (1+2+3+4+2)/4, (2+4+1)/2, (3+4+1)/2, 4
    EXPECT_THAT(avg.values, testing::ElementsAre(3, 3, 4, 4));
    Tensor const max = maxPool(in, win, Range{0, 3});
    EXPECT_THAT(max.values, testing::ElementsAre(3, 3, 3, 3));
}

// A depthwise convolution with multiplier M is the full convolution whose
// weights are zero (the weight zero point) outside input channel o / M.
TEST(TfliteReferenceConvolution, DepthMultiplierMatchesTheEquivalentFullConvolution)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int multiplier : {1, 2, 3}) {
        Tensor in{1, 5, 6, 3, {}};
        for (int i = 0; i < 5 * 6 * 3; ++i)
            in.values.push_back(static_cast<uint8_t>(byte(rng)));
        int const C = in.c, O = C * multiplier, K = 3;
        int32_t const wzp = 117, izp = 131;
        std::vector<uint8_t> dw(static_cast<std::size_t>(K * K * O));
        for (auto& w : dw)
            w = static_cast<uint8_t>(byte(rng));
        std::vector<uint8_t> full(static_cast<std::size_t>(O * K * K * C), static_cast<uint8_t>(wzp));
        for (int o = 0; o < O; ++o)
            for (int k = 0; k < K * K; ++k)
                full[static_cast<std::size_t>((o * K * K + k) * C + o / multiplier)] = dw[static_cast<std::size_t>(k * O + o)];
        std::vector<int32_t> bias(static_cast<std::size_t>(O));
        std::iota(bias.begin(), bias.end(), -400);
        Window win;
        win.kernelH = win.kernelW = K;
        win.strideH = 2;
        Accumulators const a = depthwiseConv2d(in, izp, dw, multiplier, wzp, bias, win);
        Accumulators const b = conv2d(in, izp, full, O, wzp, bias, win);
        EXPECT_EQ(a.c, O);
        EXPECT_EQ(a.values, b.values) << "multiplier " << multiplier;
    }
}

// ---- the real model ----

std::string const kModels = std::string(QELM_SHARED_DIR) + "/models/";

std::vector<uint8_t> readBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int> topK(std::vector<uint8_t> const& v, std::size_t k)
{
    std::vector<int> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return v[a] > v[b]; });
    idx.resize(k);
    return idx;
}

// The logits: the tensor the final SOFTMAX reads.
int32_t softmaxInput(tflw::Model const& m)
{
    for (tflw::Operator const& op : m.operators)
        if (op.opcode == 25)
            return op.inputs.at(0);
    return -1;
}

class TfliteReferenceMobilenet : public testing::TestWithParam<char const*> {};

// The integer scheme and the runtime's float one may land a step apart at
// any layer (the reference tensors' notes say so), so the logits are
// compared by ranking and by a few steps, never byte for byte.
TEST_P(TfliteReferenceMobilenet, LogitsMatchTheReferenceRuntime)
{
    std::string const image = GetParam();
    std::string const model = kModels + "mobilenet_v1_0.25_128_quant.tflite";
    std::string const input = kModels + "reference/" + image + "_128.nhwc.u8";
    std::string const logits = kModels + "reference/mobilenet_v1_0.25_128_quant_" + image + ".logits.u8";
    for (std::string const& f : {model, input, logits})
        QELM_NEED_SHARED(f);

    tflw::Model const m = readModelFile(model);
    int32_t const out = softmaxInput(m);
    ASSERT_GE(out, 0);
    ASSERT_EQ(m.tensors[static_cast<std::size_t>(out)].quant.zeroPoint, std::vector<int64_t>{96});
    tfref::Run const run = runModel(m, readBytes(input), out);
    std::vector<uint8_t> const ours = run.tensors[static_cast<std::size_t>(out)].values;
    std::vector<uint8_t> const theirs = readBytes(logits);
    ASSERT_EQ(ours.size(), 1001u);
    ASSERT_EQ(theirs.size(), 1001u);

    int maxDiff = 0, differing = 0, bias = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        int const d = std::abs(int(ours[i]) - int(theirs[i]));
        maxDiff = std::max(maxDiff, d);
        bias += int(ours[i]) - int(theirs[i]);
        differing += d != 0;
    }
    RecordProperty("max_difference", maxDiff);
    RecordProperty("differing_logits", differing);
    EXPECT_LE(maxDiff, 3) << differing << " logits differ";
    // Rounding noise has no direction; a wrong offset or rounding rule would.
    EXPECT_LT(std::abs(bias), 250) << "summed difference over the 1001 logits";

    // Same top five as sets, and our first is one of theirs tied for first.
    std::vector<int> a = topK(ours, 5), b = topK(theirs, 5);
    int const top = a[0];
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(theirs[static_cast<std::size_t>(top)], *std::max_element(theirs.begin(), theirs.end()));
}

INSTANTIATE_TEST_SUITE_P(Images, TfliteReferenceMobilenet, testing::Values("cat", "bird"));

} // namespace
