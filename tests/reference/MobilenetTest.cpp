// The shared quantised MobileNets compiled and run on the host against the
// logits a float-requantising reference runtime produced for two images (v2
// has ten residual adds whose inputs and output differ in quantisation).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileBudget.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "SharedData.h"
#include "TfliteImporter.h"

namespace {

// The model files are looked up under the folder QELM_SHARED_DIR names at build time, and the
// input images and the expected logits sit in its reference subfolder.
std::string const kModels = std::string(QELM_SHARED_DIR) + "/models/";
std::string const kReference = kModels + "reference/";
// Each network output holds 1001 uint8 logits, so both the compiled output's element count and
// every reference logits file must have exactly this size.
constexpr std::size_t kClasses = 1001;
// The tolerance of docs/reference-checks.md ("Whole networks").
constexpr int kMaxSteps = 8;

// Reads the whole file as raw bytes, replacing what bytes held. It returns false only when the
// file cannot be opened, so an empty file gives true and an empty vector.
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
    // Starts from the indices 0..n-1 and stable-sorts them by descending score, so equal scores
    // keep their ascending index order; logits {5, 9, 9} rank as {1, 2, 0}.
    std::vector<std::size_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
    return order;
}

// One shared model, paired with the allowance its top-1 check uses.
struct SharedModel {
    char const* label;
    char const* name;  // file stem, also the stem of its logits files
    std::size_t side;  // input height and width
    int top1Steps;     // how far below the reference maximum our top-1 may score
};

// v1 gets a tighter top-1 allowance of 3 steps, while v2 uses the whole-network tolerance
// kMaxSteps.
SharedModel const kSharedModels[] = {
    {"v1", "mobilenet_v1_0.25_128_quant", 128, 3},
    {"v2", "mobilenet_v2_1.0_224_quant", 224, kMaxSteps},
};

// One test instance: a model plus the soc value written into CompileOptions before the compile.
struct Case {
    SharedModel model;
    uint32_t soc;
};

// gtest picks up this overload to print a Case in failure messages instead of dumping its raw
// bytes.
void PrintTo(Case const& c, std::ostream* os) { *os << c.model.name << " soc " << c.soc; }

class SharedMobilenet : public testing::TestWithParam<Case> {};

TEST_P(SharedMobilenet, LogitsAndRankingAgreeWithTheReference)
{
    SharedModel const& shared = GetParam().model;
    uint32_t const soc = GetParam().soc;
    // File names are built from the side, so v2 at 224 reads cat_224.nhwc.u8 and
    // mobilenet_v2_1.0_224_quant_cat.logits.u8 from the reference folder.
    std::string const file = kModels + shared.name + ".tflite";
    std::string const side = std::to_string(shared.side);
    struct Image {
        char const* name;
        std::string input;
        std::string logits;
    } const images[] = {
        {"cat", "cat_" + side + ".nhwc.u8", std::string(shared.name) + "_cat.logits.u8"},
        {"bird", "bird_" + side + ".nhwc.u8", std::string(shared.name) + "_bird.logits.u8"},
    };
    QELM_NEED_SHARED(file);
    for (Image const& image : images) {
        QELM_NEED_SHARED(kReference + image.input);
        QELM_NEED_SHARED(kReference + image.logits);
    }

    LogCapture quiet(Logging::kOff);
    auto const imported = QELM::tflite::importFile(file);
    // The soc type lives in a shared options instance and is set before the Compilation runs, so
    // each case overwrites the value left by the previous case.
    QELM::CompileOptions::GetInstance().socType = soc;
    QELM::Compilation compilation;
    NPU::Code code;
    // ASSERT ends the case on a failed compile, because the executor below is built from the
    // compilation's cgObject.
    ASSERT_EQ(compilation.run(code, imported.network.get()), QELM::Compilation::kSuccess);
    // lastCompile is read straight after run so that it reports this compile, and the test
    // requires that some bytes were charged.
    QELM::CompileBudget::Usage const memory = QELM::CompileBudget::lastCompile();
    std::cout << shared.name << ": the compile charged " << memory.spent << " of its " << memory.cap << " bytes\n";
    EXPECT_GT(memory.spent, 0u);
    QELM::Reference::Executor executor(*compilation.cgObject());
    ASSERT_EQ(executor.numInputs(), 1u);
    ASSERT_EQ(executor.numOutputs(), 1u);
    NN::Feature::Shape const in = executor.inputShape(0);
    uint32_t const n = static_cast<uint32_t>(shared.side);
    // The executor takes NCHW input of shape 1x3xnxn, while the image files are NHWC; the loop
    // below transposes between the two.
    ASSERT_EQ(std::vector<uint32_t>({in.s0, in.s1, in.s2, in.s3}), std::vector<uint32_t>({1, 3, n, n}));
    NN::Feature::Shape const out = executor.outputShape(0);
    // Only the total element count is checked, so any layout of the 1001 logits passes, for
    // example 1x1001x1x1.
    ASSERT_EQ(std::size_t(out.s0) * out.s1 * out.s2 * out.s3, kClasses);

    for (Image const& image : images) {
        SCOPED_TRACE(image.name);
        std::vector<uint8_t> nhwc, expected;
        ASSERT_TRUE(readFile(kReference + image.input, nhwc));
        ASSERT_TRUE(readFile(kReference + image.logits, expected));
        // An NHWC image must hold n*n*3 bytes, for example 128*128*3 = 49152 for v1.
        ASSERT_EQ(nhwc.size(), std::size_t(n) * n * 3);
        ASSERT_EQ(expected.size(), kClasses);
        QELM::Reference::Tensor input;
        input.shape = in;
        input.values.resize(nhwc.size());
        // The byte for (y, x, c) at NHWC index (y*n+x)*3+c moves to plane c at (c*n+y)*n+x. For
        // n=128, y=0, x=1, c=2 the source index is 5 and the destination is 2*16384+1 = 32769.
        for (std::size_t y = 0; y < n; ++y)
            for (std::size_t x = 0; x < n; ++x)
                for (std::size_t c = 0; c < 3; ++c)
                    input.values[(c * n + y) * n + x] = nhwc[(y * n + x) * 3 + c];
        // run takes one tensor per input and returns one per output, and .at(0) throws if no
        // output comes back.
        std::vector<uint8_t> const logits = executor.run({input}).at(0).values;
        ASSERT_EQ(logits.size(), kClasses);

        // Differences are absolute and counted in quantised steps per class; the maximum and the
        // sum are both tracked for the checks below.
        int maxDiff = 0;
        double sumDiff = 0;
        for (std::size_t i = 0; i < kClasses; ++i) {
            int const d = std::abs(int(logits[i]) - int(expected[i]));
            maxDiff = std::max(maxDiff, d);
            sumDiff += d;
        }
        // overlap counts how many of our top five classes appear anywhere in the reference's top
        // five, ignoring their order, so it ranges from 0 to 5.
        std::vector<std::size_t> const ours = ranking(logits), theirs = ranking(expected);
        int overlap = 0;
        for (std::size_t k = 0; k < 5; ++k)
            overlap += std::find(theirs.begin(), theirs.begin() + 5, ours[k]) != theirs.begin() + 5;
        // This summary is printed on every run, pass or fail.
        std::printf("[ reference ] %s soc %u %s: max |diff| %d, mean |diff| %.3f, top-5 overlap %d; top-5",
                    shared.name, soc, image.name, maxDiff, sumDiff / double(kClasses), overlap);
        for (std::size_t k = 0; k < 5; ++k)
            std::printf(" %zu:%u(ref %u)", ours[k], logits[ours[k]], expected[ours[k]]);
        std::printf("; reference top-1 %zu:%u\n", theirs[0], expected[theirs[0]]);

        // Both sides of the comparison use reference scores: the reference's score for our top
        // class must lie within top1Steps of the reference maximum. For v1 with a reference
        // maximum of 200, our top class must score at least 197 in the reference.
        EXPECT_GE(int(expected[ours[0]]) + shared.top1Steps, int(expected[theirs[0]]));
        // At most one of the top five classes may differ from the reference's.
        EXPECT_GE(overlap, 4) << "top-5 classes in common with the reference";
        EXPECT_LE(maxDiff, kMaxSteps);
        // The mean over 1001 classes may be at most 2.0, that is, a summed difference of no more
        // than 2002 steps.
        EXPECT_LE(sumDiff / double(kClasses), 2.0);
    }
}

// Builds the cross product of models and soc values in this order: v1 soc 0, v1 soc 1, v2 soc 0,
// v2 soc 1.
std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (SharedModel const& m : kSharedModels)
        for (uint32_t soc : {0u, 1u})
            cases.push_back({m, soc});
    return cases;
}

// Test names are built from the label and the soc, such as v1_soc0, so the labels must be unique
// and usable in gtest names.
INSTANTIATE_TEST_SUITE_P(Models, SharedMobilenet, testing::ValuesIn(allCases()),
                         [](testing::TestParamInfo<Case> const& info) {
                             return std::string(info.param.model.label) + "_soc" + std::to_string(info.param.soc);
                         });

} // namespace
