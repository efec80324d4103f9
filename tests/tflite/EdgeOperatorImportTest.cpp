// SPLIT, MEAN, QUANTIZE and DEQUANTIZE where the importer cannot carry them:
// one refusal naming the operator and the reason.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "SyntheticModels.h"
#include "TfliteImporter.h"
#include "TfliteWriter.h"

using namespace tflw;
using testing::HasSubstr;

namespace {

// Opcodes and options tags used here, with the same numbers as in SyntheticModels.h.
enum : int32_t { kDequantize = 6, kMaxPool = 17, kSoftmax = 25, kMean = 40, kSplit = 49, kQuantize = 114 };
enum : uint8_t { kPoolOptions = 5, kSoftmaxOptions = 9, kReducerOptions = 27, kSplitOptions = 35 };

// Adds a quantised UINT8 tensor named x and lists it as a graph input.
int32_t input(Model& m, std::vector<int32_t> shape, float scale = 0.5f, int64_t zp = 128)
{
    int32_t const t = m.add(activation("x", std::move(shape), scale, zp));
    m.inputs.push_back(t);
    return t;
}

// Builds a SPLIT of a [1,4,4,4] input into two parts, with the axis tensor first and the data
// second, and 2 in options slot 0. Only p0 takes outScale, so any value other than 0.5 gives the
// first part a quantisation that differs from the input's.
void splitOn(Model& m, int32_t axis, std::vector<int32_t> partShape, float outScale = 0.5f)
{
    int32_t const x = input(m, {1, 4, 4, 4});
    int32_t const a = m.add(int32Values("axis", {}, {axis}));
    int32_t const p0 = m.add(activation("p0", partShape, outScale, 128));
    int32_t const p1 = m.add(activation("p1", partShape, 0.5f, 128));
    m.operators.push_back(Operator{kSplit, "", {a, x}, {p0, p1}, kSplitOptions, {i32(0, 2)}});
    m.outputs = {p0, p1};
}

// Builds a MEAN of a [1,4,4,4] input, with the data first and a 1-D axes tensor second (one entry
// per axis). The output shapes callers pass keep all four dimensions.
void meanOver(Model& m, std::vector<int32_t> axes, std::vector<int32_t> outShape)
{
    int32_t const x = input(m, {1, 4, 4, 4});
    int32_t const a = m.add(int32Values("axes", {int32_t(axes.size())}, axes));
    int32_t const y = m.add(activation("y", outShape, 0.5f, 128));
    m.operators.push_back(Operator{kMean, "", {x, a}, {y}, kReducerOptions, {i8(0, 1)}});
    m.outputs = {y};
}

// One refusal case: what labels it in test output, build fills an empty model, and expected is a
// substring the ImportError message must contain.
struct Refusal {
    char const* what;
    std::function<void(Model&)> build;
    char const* expected;
};
// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(Refusal const& r, std::ostream* os) { *os << r.what; }

class EdgeOperatorRefusal : public testing::TestWithParam<Refusal> {};

// A successful import fails the case. Only ImportError is caught, so any other exception escapes
// and also fails it.
TEST_P(EdgeOperatorRefusal, NamesTheOperatorAndTheReason)
{
    Model m;
    GetParam().build(m);
    std::vector<uint8_t> const bytes = write(m);
    try {
        QELM::tflite::importBuffer(bytes.data(), bytes.size());
        FAIL() << "imported";
    } catch (QELM::tflite::ImportError const& e) {
        EXPECT_THAT(e.what(), HasSubstr(GetParam().expected));
    }
}

// Each case builds a graph that the importer parses but cannot carry, and checks for one line of
// the refusal.
Refusal const kRefusals[] = {
    {"SPLIT along the height", [](Model& m) { splitOn(m, 1, {1, 2, 4, 4}); },
     "operator 0 SPLIT (output \"p0\"): SPLIT along axis 1 of [1, 4, 4, 4] is not supported (the channel axis of a "
     "4-D tensor only)"},
    {"SPLIT into parts of another quantisation", [](Model& m) { splitOn(m, -1, {1, 4, 4, 2}, 0.25f); },
     "operator 0 SPLIT (output \"p0\"): output tensor 2 \"p0\" (UINT8 scale 0.25 zero point 128) must keep the "
     "input's quantisation (UINT8 scale 0.5 zero point 128)"},
    {"MEAN over the channels", [](Model& m) { meanOver(m, {3}, {1, 4, 4, 1}); },
     "operator 0 MEAN (output \"y\"): MEAN over axes [3] of [1, 4, 4, 4] is not supported (height and width of a 4-D "
     "tensor only)"},
    {"MEAN over the height alone", [](Model& m) { meanOver(m, {1}, {1, 1, 4, 4}); },
     "MEAN over axes [1] of [1, 4, 4, 4] is not supported"},
    {"QUANTIZE from a float tensor inside the graph",
     [](Model& m) {
         // Quantised input, then a DEQUANTIZE to float, then a QUANTIZE back to scale 0.25. The
         // QUANTIZE reads a float tensor inside the graph, not a float graph input.
         int32_t const x = input(m, {1, 4, 4, 4});
         int32_t const f = m.add(floatActivation("f", {1, 4, 4, 4}));
         int32_t const y = m.add(activation("y", {1, 4, 4, 4}, 0.25f, 128));
         m.operators.push_back(Operator{kDequantize, "", {x}, {f}, 0, {}});
         m.operators.push_back(Operator{kQuantize, "", {f}, {y}, 0, {}});
         m.outputs = {y};
     },
     "operator 1 QUANTIZE (output \"y\"): a QUANTIZE from float is left to the host only where it reads a float "
     "graph input"},
    {"DEQUANTIZE feeding an operator",
     [](Model& m) {
         // Same graph as the case above. This case looks for the DEQUANTIZE's line: its float
         // output is read by the QUANTIZE instead of being a graph output.
         int32_t const x = input(m, {1, 4, 4, 4});
         int32_t const f = m.add(floatActivation("f", {1, 4, 4, 4}));
         int32_t const y = m.add(activation("y", {1, 4, 4, 4}, 0.25f, 128));
         m.operators.push_back(Operator{kDequantize, "", {x}, {f}, 0, {}});
         m.operators.push_back(Operator{kQuantize, "", {f}, {y}, 0, {}});
         m.outputs = {y};
     },
     "operator 0 DEQUANTIZE (output \"f\"): a DEQUANTIZE is left to the host only where it writes a float graph "
     "output that nothing reads"},
    {"QUANTIZE to another quantisation of a [1,C] tensor",
     [](Model& m) {
         // The QUANTIZE takes scale 0.5 and zero point 128 to 0.25 and 100 on a 2-D [1,8] tensor,
         // so it changes both on something that is not a feature map.
         int32_t const x = input(m, {1, 8});
         int32_t const y = m.add(activation("y", {1, 8}, 0.25f, 100));
         m.operators.push_back(Operator{kQuantize, "", {x}, {y}, 0, {}});
         m.outputs = {y};
     },
     "operator 0 QUANTIZE (output \"y\"): a QUANTIZE that changes scale or zero point needs a 4-D feature map"},
    {"SPLIT whose copying kernels would be too large",
     [](Model& m) {
         // 16384 channels split into two halves of 8192. The channel count is large enough that
         // the converted split exceeds the weight limit the message names.
         int32_t const x = input(m, {1, 1, 1, 16384});
         int32_t const a = m.add(int32Values("axis", {}, {3}));
         int32_t const p0 = m.add(activation("p0", {1, 1, 1, 8192}));
         int32_t const p1 = m.add(activation("p1", {1, 1, 1, 8192}));
         m.operators.push_back(Operator{kSplit, "", {a, x}, {p0, p1}, kSplitOptions, {i32(0, 2)}});
         m.outputs = {p0, p1};
     },
     "operator 0 SPLIT (output \"p0\"): the copying convolutions it becomes need more than 64 MiB of weights"},
    {"SPLIT_V stays unsupported",
     [](Model& m) {
         // SPLIT_V (opcode 102) with data, sizes {1, 3} and axis 3. The graph is well formed, so
         // the refusal concerns only the operator itself.
         int32_t const x = input(m, {1, 4, 4, 4});
         int32_t const sizes = m.add(int32Values("sizes", {2}, {1, 3}));
         int32_t const a = m.add(int32Values("axis", {}, {3}));
         int32_t const p0 = m.add(activation("p0", {1, 4, 4, 1}));
         int32_t const p1 = m.add(activation("p1", {1, 4, 4, 3}));
         m.operators.push_back(Operator{102, "", {x, sizes, a}, {p0, p1}, 0, {}});
         m.outputs = {p0, p1};
     },
     "unsupported operator: #0 SPLIT_V (output \"p0\")"},
};
// Labels contain spaces, which gtest names may not, so instances are named case0, case1 and so on
// by their index.
INSTANTIATE_TEST_SUITE_P(Cases, EdgeOperatorRefusal, testing::ValuesIn(kRefusals),
                         [](testing::TestParamInfo<Refusal> const& i) { return "case" + std::to_string(i.index); });

// A softmax the host applies may still be followed by a conversion the host
// applies too: a DEQUANTIZE to a float output, or an identity QUANTIZE.
TEST(EdgeOperatorImport, ASoftmaxMayEndInConversionsTheHostApplies)
{
    // Builds the same graph twice: once ending in a DEQUANTIZE, once in a QUANTIZE that keeps the
    // softmax's scale and zero point.
    for (bool dequantize : {true, false}) {
        SCOPED_TRACE(dequantize ? "DEQUANTIZE" : "identity QUANTIZE");
        Model m;
        int32_t const x = input(m, {1, 4, 4, 4});
        int32_t const p = m.add(activation("pooled", {1, 2, 2, 4}, 0.5f, 128));
        // Pools [1,4,4,4] down to [1,2,2,4], so pooled is the last tensor the NPU produces before
        // the softmax.
        m.operators.push_back(Operator{kMaxPool, "", {x}, {p}, kPoolOptions,
                                       {i8(0, 1), i32(1, 2), i32(2, 2), i32(3, 2), i32(4, 2)}});
        // An output scale of 1/256 with zero point 0 covers probabilities from 0 to 255/256 in
        // uint8.
        int32_t const s = m.add(activation("probs", {1, 2, 2, 4}, 1.0f / 256, 0));
        m.operators.push_back(Operator{kSoftmax, "", {p}, {s}, kSoftmaxOptions, {f32(0, 1.0f)}});
        // In the QUANTIZE variant, y repeats probs' quantisation exactly, so the conversion is an
        // identity and gives the host nothing to record.
        int32_t const y = m.add(dequantize ? floatActivation("y", {1, 2, 2, 4}) : activation("y", {1, 2, 2, 4}, 1.0f / 256, 0));
        m.operators.push_back(Operator{dequantize ? kDequantize : kQuantize, "", {s}, {y}, 0, {}});
        m.outputs = {y};
        std::vector<uint8_t> const bytes = write(m);
        QELM::tflite::ImportResult const r = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        // The softmax runs on the host, and its producer, pooled, becomes the compiled network's
        // output.
        EXPECT_EQ(r.hostLayers, std::vector<std::string>{"probs"});
        EXPECT_EQ(QELM::CompileOptions::GetInstance().intermediateOutputName, "pooled");
        // 1/256 is written out as 0.00390625 in the recorded dequantisation formula, with zero
        // point 0.
        if (dequantize)
            EXPECT_THAT(r.hostConversions,
                        testing::ElementsAre("output \"y\" to float from \"probs\": x = 0.00390625 * (q - 0)"));
        else
            EXPECT_TRUE(r.hostConversions.empty());
    }
}

// All four together, as the fuzz corpus has them: the graph starts at the
// quantised input and compiles.
TEST(EdgeOperatorImport, TheEdgesSeedCompiles)
{
    // Silences logging for both the import and the compilation.
    LogCapture quiet(Logging::kOff);
    std::vector<uint8_t> const bytes = write(edges());
    QELM::tflite::ImportResult const r = QELM::tflite::importBuffer(bytes.data(), bytes.size());
    // One conversion for the QUANTIZE at the input and one for the DEQUANTIZE at the output.
    EXPECT_EQ(r.hostConversions.size(), 2u);
    // The network starts at the QUANTIZE's output rather than at the float input.
    EXPECT_EQ(r.network->layers().front()->getName(), "input_q");
    EXPECT_EQ(QELM::CompileOptions::GetInstance().inputKind, 1u);
    // Compiling the imported network from start to finish must succeed too.
    QELM::Compilation compilation;
    NPU::Code code;
    EXPECT_EQ(compilation.run(code, r.network.get()), QELM::Compilation::kSuccess);
}

// A float input that only a QUANTIZE reads makes a quantised file: its
// weights choose the mode as in any quantised file.
TEST(EdgeOperatorImport, AFloatInputQuantisedByTheHostMakesAQuantisedFile)
{
    Model m;
    // Float input x, which the host quantises to x_q at scale 0.5 and zero point 128.
    int32_t const x = m.add(floatActivation("x", {1, 4, 4, 3}));
    int32_t const q = m.add(activation("x_q", {1, 4, 4, 3}, 0.5f, 128));
    m.operators.push_back(Operator{kQuantize, "", {x}, {q}, 0, {}});
    // UINT8 weights with scale 0.02 and zero point 120, as in an ordinary quantised model.
    int32_t const w = m.add(constant("w", {2, 1, 1, 3}, UINT8, 0.02f, 120));
    int32_t const c = m.add(activation("conv", {1, 4, 4, 2}, 0.25f, 128));
    // CONV_2D (opcode 3, tag 1) with a 1x1 kernel, from [1,4,4,3] to [1,4,4,2].
    m.operators.push_back(Operator{3, "", {q, w}, {c}, 1, {i8(0, 1), i32(1, 1), i32(2, 1)}});
    int32_t const y = m.add(floatActivation("y", {1, 4, 4, 2}));
    // Converts the convolution's output back to the float graph output y.
    m.operators.push_back(Operator{kDequantize, "", {c}, {y}, 0, {}});
    m.inputs = {x};
    m.outputs = {y};
    std::vector<uint8_t> const bytes = write(m);
    QELM::tflite::ImportResult const r = QELM::tflite::importBuffer(bytes.data(), bytes.size());
    auto const& options = QELM::CompileOptions::GetInstance();
    // Input kind and quantisation mode match those of a file whose graph input is already
    // quantised.
    EXPECT_EQ(options.inputKind, 1u);
    EXPECT_EQ(options.quantizationMode, 3u);
    EXPECT_EQ(r.network->layers().front()->getName(), "x_q");
    // The QUANTIZE at the input and the DEQUANTIZE at the output are both left to the host.
    EXPECT_EQ(r.hostConversions.size(), 2u);
}

} // namespace
