// The shared quantised MobileNet compiled and run on the host against the
// logits a float-requantising reference runtime produced for two images.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"

namespace {

std::string const kModels = std::string(QELM_SHARED_DIR) + "/models/";
std::string const kMobilenet = kModels + "mobilenet_v1_0.25_128_quant.tflite";
std::string const kReference = kModels + "reference/";

bool readFile(std::string const& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Classes by score, highest first, ties to the lower index.
std::vector<std::size_t> ranking(std::vector<uint8_t> const& logits)
{
    std::vector<std::size_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
    return order;
}

class Mobilenet : public testing::TestWithParam<uint32_t> {};

TEST_P(Mobilenet, LogitsStayWithinAFewStepsOfTheReference)
{
    struct Image {
        char const* name;
        char const* input;
        char const* logits;
    } const images[] = {
        {"cat", "cat_128.nhwc.u8", "mobilenet_v1_0.25_128_quant_cat.logits.u8"},
        {"bird", "bird_128.nhwc.u8", "mobilenet_v1_0.25_128_quant_bird.logits.u8"},
    };
    std::vector<uint8_t> model;
    if (!readFile(kMobilenet, model))
        GTEST_SKIP() << "shared model " << kMobilenet << " is not available";
    for (Image const& image : images) {
        std::vector<uint8_t> probe;
        if (!readFile(kReference + image.input, probe) || !readFile(kReference + image.logits, probe))
            GTEST_SKIP() << "reference tensors for " << image.name << " are not available in " << kReference;
    }

    LogCapture quiet(Logging::kOff);
    auto const imported = qelm::tflite::importFile(kMobilenet);
    QELM::CompileOptions::GetInstance().socType = GetParam();
    QELM::Compilation compilation;
    NPU::Code code;
    ASSERT_EQ(compilation.run(code, imported.network.get()), QELM::Compilation::kSuccess);
    QELM::Reference::Executor executor(*compilation.cgObject());
    ASSERT_EQ(executor.numInputs(), 1u);
    ASSERT_EQ(executor.numOutputs(), 1u);
    NN::Feature::Shape const in = executor.inputShape(0);
    ASSERT_EQ(std::vector<uint32_t>({in.s0, in.s1, in.s2, in.s3}), std::vector<uint32_t>({1, 3, 128, 128}));
    NN::Feature::Shape const out = executor.outputShape(0);
    ASSERT_EQ(std::size_t(out.s0) * out.s1 * out.s2 * out.s3, 1001u);

    for (Image const& image : images) {
        SCOPED_TRACE(image.name);
        std::vector<uint8_t> nhwc, expected;
        ASSERT_TRUE(readFile(kReference + image.input, nhwc));
        ASSERT_TRUE(readFile(kReference + image.logits, expected));
        ASSERT_EQ(nhwc.size(), 128u * 128 * 3);
        ASSERT_EQ(expected.size(), 1001u);

        QELM::Reference::Tensor input;
        input.shape = in;
        input.values.resize(nhwc.size());
        for (std::size_t y = 0; y < 128; ++y)
            for (std::size_t x = 0; x < 128; ++x)
                for (std::size_t c = 0; c < 3; ++c)
                    input.values[(c * 128 + y) * 128 + x] = nhwc[(y * 128 + x) * 3 + c];
        std::vector<uint8_t> const logits = executor.run({input}).at(0).values;
        ASSERT_EQ(logits.size(), 1001u);

        int maxDiff = 0;
        double sumDiff = 0;
        for (std::size_t i = 0; i < logits.size(); ++i) {
            int const d = std::abs(int(logits[i]) - int(expected[i]));
            maxDiff = std::max(maxDiff, d);
            sumDiff += d;
        }
        std::vector<std::size_t> const ours = ranking(logits), theirs = ranking(expected);
        std::printf("[ reference ] soc %u %s: max |diff| %d, mean |diff| %.3f; top-5", GetParam(), image.name,
                    maxDiff, sumDiff / 1001.0);
        for (std::size_t k = 0; k < 5; ++k)
            std::printf(" %zu:%u(ref %u)", ours[k], logits[ours[k]], expected[ours[k]]);
        std::printf("; reference top-1 %zu:%u\n", theirs[0], expected[theirs[0]]);

        // Our top-1 must score within a few steps of the reference's best.
        EXPECT_GE(int(expected[ours[0]]) + 3, int(expected[theirs[0]]));
        EXPECT_LE(maxDiff, 8);
        EXPECT_LE(sumDiff / 1001.0, 2.0);
        int shared = 0;
        for (std::size_t k = 0; k < 5; ++k)
            shared += std::find(theirs.begin(), theirs.begin() + 5, ours[k]) != theirs.begin() + 5;
        EXPECT_GE(shared, 4) << "top-5 classes in common with the reference";
    }
}

INSTANTIATE_TEST_SUITE_P(Soc, Mobilenet, testing::Values(0u, 1u));

} // namespace
