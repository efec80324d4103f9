// The shared quantised MobileNet v2 (ten residual adds whose inputs and output
// differ in scale and zero point) compiled and run on the host against the
// logits a float-requantising reference runtime produced for two images.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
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

// Model paths are rooted at the folder QELM_SHARED_DIR names at build time.
std::string const kModels = std::string(QELM_SHARED_DIR) + "/models/";
std::string const kMobilenetV2 = kModels + "mobilenet_v2_1.0_224_quant.tflite";
std::string const kReference = kModels + "reference/";
// The side is fixed at 224, the input size of this v2 model.
constexpr std::size_t kSide = 224, kClasses = 1001;
// The tolerance of docs/reference-checks.md ("Whole networks").
constexpr int kMaxSteps = 8;

// Returns false only when the file cannot be opened; otherwise it replaces bytes with the whole
// file, which may be empty.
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
    // Stable-sorts the class indices by descending score, so ties keep their lower index first;
    // {5, 9, 9} ranks as {1, 2, 0}.
    std::vector<std::size_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
    return order;
}

// The parameter is the soc type, instantiated with 0 and 1.
class MobilenetV2 : public testing::TestWithParam<uint32_t> {};

TEST_P(MobilenetV2, LogitsAndRankingAgreeWithTheReference)
{
    struct Image {
        char const* name;
        char const* input;
        char const* logits;
    } const images[] = {
        {"cat", "cat_224.nhwc.u8", "mobilenet_v2_1.0_224_quant_cat.logits.u8"},
        {"bird", "bird_224.nhwc.u8", "mobilenet_v2_1.0_224_quant_bird.logits.u8"},
    };
    // The model bytes are read only to confirm the file opens, so a missing shared model skips the
    // test rather than failing it.
    std::vector<uint8_t> model;
    if (!readFile(kMobilenetV2, model))
        GTEST_SKIP() << "shared model " << kMobilenetV2 << " is not available";
    // Both files of each image are probed into one scratch vector, the second read replacing the
    // first; any file that cannot be opened skips the whole test before the compile.
    for (Image const& image : images) {
        std::vector<uint8_t> probe;
        if (!readFile(kReference + image.input, probe) || !readFile(kReference + image.logits, probe))
            GTEST_SKIP() << "reference tensors for " << image.name << " are not available in " << kReference;
    }

    LogCapture quiet(Logging::kOff);
    auto const imported = qelm::tflite::importFile(kMobilenetV2);
    // The soc type goes into the shared options instance before the Compilation runs.
    QELM::CompileOptions::GetInstance().socType = GetParam();
    QELM::Compilation compilation;
    NPU::Code code;
    ASSERT_EQ(compilation.run(code, imported.network.get()), QELM::Compilation::kSuccess);
    QELM::Reference::Executor executor(*compilation.cgObject());
    ASSERT_EQ(executor.numInputs(), 1u);
    ASSERT_EQ(executor.numOutputs(), 1u);
    NN::Feature::Shape const in = executor.inputShape(0);
    // The executor wants NCHW input of shape 1x3x224x224, while the files are NHWC.
    ASSERT_EQ(std::vector<uint32_t>({in.s0, in.s1, in.s2, in.s3}), std::vector<uint32_t>({1, 3, 224, 224}));
    NN::Feature::Shape const out = executor.outputShape(0);
    ASSERT_EQ(std::size_t(out.s0) * out.s1 * out.s2 * out.s3, kClasses);

    for (Image const& image : images) {
        SCOPED_TRACE(image.name);
        std::vector<uint8_t> nhwc, expected;
        ASSERT_TRUE(readFile(kReference + image.input, nhwc));
        ASSERT_TRUE(readFile(kReference + image.logits, expected));
        // An NHWC image must be 224*224*3 = 150528 bytes.
        ASSERT_EQ(nhwc.size(), kSide * kSide * 3);
        ASSERT_EQ(expected.size(), kClasses);

        QELM::Reference::Tensor input;
        input.shape = in;
        input.values.resize(nhwc.size());
        // The byte at NHWC index (y*224+x)*3+c moves to (c*224+y)*224+x. For y=1, x=0, c=1 that is
        // source 675 and destination 50400.
        for (std::size_t y = 0; y < kSide; ++y)
            for (std::size_t x = 0; x < kSide; ++x)
                for (std::size_t c = 0; c < 3; ++c)
                    input.values[(c * kSide + y) * kSide + x] = nhwc[(y * kSide + x) * 3 + c];
        std::vector<uint8_t> const logits = executor.run({input}).at(0).values;
        ASSERT_EQ(logits.size(), kClasses);

        int maxDiff = 0;
        double sumDiff = 0;
        for (std::size_t i = 0; i < kClasses; ++i) {
            int const d = std::abs(int(logits[i]) - int(expected[i]));
            maxDiff = std::max(maxDiff, d);
            sumDiff += d;
        }
        std::vector<std::size_t> const ours = ranking(logits), theirs = ranking(expected);
        // The reference's top five are put in a set, and overlap counts our top five found in it,
        // regardless of order.
        std::set<std::size_t> const theirTop5(theirs.begin(), theirs.begin() + 5);
        int overlap = 0;
        for (std::size_t k = 0; k < 5; ++k)
            overlap += theirTop5.count(ours[k]) ? 1 : 0;
        std::printf("[ reference ] soc %u %s: max |diff| %d, mean |diff| %.3f, top-5 overlap %d; top-5", GetParam(),
                    image.name, maxDiff, sumDiff / double(kClasses), overlap);
        for (std::size_t k = 0; k < 5; ++k)
            std::printf(" %zu:%u(ref %u)", ours[k], logits[ours[k]], expected[ours[k]]);
        std::printf("; reference top-1 %zu:%u\n", theirs[0], expected[theirs[0]]);

        // The top-1 allowance is kMaxSteps: the reference score of our top class may sit at most 8
        // below the reference maximum.
        EXPECT_GE(int(expected[ours[0]]) + kMaxSteps, int(expected[theirs[0]]));
        // At most one top-5 class may differ from the reference's.
        EXPECT_GE(overlap, 4);
        EXPECT_LE(maxDiff, kMaxSteps);
    }
}

// Without a name generator, gtest names the two instances by their parameter index, 0 and 1.
INSTANTIATE_TEST_SUITE_P(Soc, MobilenetV2, testing::Values(0u, 1u));

} // namespace
