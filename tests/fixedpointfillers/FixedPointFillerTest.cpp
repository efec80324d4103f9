// The fixed-point fillers on single nodes and small graphs: biases, shifts,
// fractional lengths and multiple-input data from each of their sources, and
// the names and sizes of the prepared files they read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "Compilation.h"
#include "Configuration.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "NetworkBuilder.h"
#include "NetworkFile.h"
#include "nnmodel/LayerAttrs.h"

namespace {

using namespace QELM;
using test_support::attrOf;
using test_support::nodeNamed;
using test_support::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Bytes = std::vector<unsigned char>;

// Fractional lengths held in memory, as the fractional-length filler leaves them.
class FractionalLengths : public NPUFractionalLength {
public:
    // Returns references to the public byte vectors below, so a test can set lengths directly and
    // the fillers read and change the same storage. `in` is reached through at(), so an input
    // index of 4 or more throws std::out_of_range.
    Bytes& getInFractionalLength(unsigned int i) override { return in.at(i); }
    Bytes& getOutFractionalLength() override { return out; }
    Bytes& getWeightFractionalLength() override { return weight; }
    Bytes& getBiasFractionalLength() override { return bias; }

    // One vector per input index, holding one length per channel. A two-input element-wise node
    // uses in[0] and in[1].
    std::array<Bytes, 4> in;
    Bytes out, weight, bias;
};

// Copies the bytes into a string for TempDir::write and returns what write returns. The tests use
// that value as the file's path when they match refusal messages.
std::string writeBytes(TempDir const& dir, std::string const& name, Bytes const& bytes)
{
    return dir.write(name, std::string(bytes.begin(), bytes.end()));
}

// Turns a refusal into text: the what() of a std::runtime_error, or an empty string when f returns
// normally, so an expectation of "" means the call was accepted. Exceptions of other types are not
// caught here and fail the test.
std::string thrownBy(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

// A 1x1 convolution with `biases` (a bias term when not empty), float
// weights of 1 and one output channel per bias (or `outputs`).
std::unique_ptr<NNGraphNode> convolution(std::string const& name, std::vector<float> biases, int outputs = 0)
{
    // Output channels come from `outputs` when it is positive, otherwise from the bias count, so
    // no biases and outputs 0 give no channels. With one input channel and a 1x1 kernel, the
    // weight count equals the channel count.
    auto attr = std::make_shared<ConvAttr>();
    attr->outputChannels = outputs > 0 ? outputs : static_cast<int>(biases.size());
    attr->inputChannels = 1;
    attr->kernelSize = {1, 1};
    attr->floatWeights = std::make_shared<std::vector<float>>(std::size_t(attr->outputChannels), 1.f);
    if (!biases.empty()) {
        // The bias blob name and the float biases are set together, and only for a non-empty list;
        // that is what gives the layer a bias term.
        attr->biasBlob = name + "/bias";
        attr->floatBiases = std::make_shared<std::vector<float>>(std::move(biases));
    }
    int const o = attr->outputChannels;
    auto node = test_support::detachedNode(name, "Convolution", {{1, 1, 4, 4}}, {1, o, 4, 4}, attr);
    // These are the default widths. The tests below show that index 3 (16) scales float biases and
    // index 4 (8) is the shift written when there is no data path.
    node->attr().setQuantizationWidths({8, 8, 8, 16, 8});
    return node;
}

std::vector<long> biasValues(NNGraphNode const& node)
{
    std::vector<long> out;
    // A missing bias array yields an empty vector, so an expectation of values fails instead of
    // dereferencing null.
    auto const& bias = node.attr().biasData();
    for (std::size_t i = 0; bias && i < bias->size(); ++i)
        out.push_back(static_cast<long>(bias->value(static_cast<unsigned int>(i))));
    return out;
}

class FixedPointFillerTest : public ::testing::Test {
protected:
    // CompileOptions is one process-wide instance, so a SOC type set in one test stays for the
    // tests after it.
    CompileOptions& options() { return CompileOptions::GetInstance(); }
};

// Each source of a bias: the width w3 (truncated) without a data path, the
// bias fractional length (rounded) with one.
TEST_F(FixedPointFillerTest, BiasesAreScaledByTheirSource)
{
    // Each case sends a fresh one-bias node through the bias filler. `fl` is the raw byte of the
    // bias fractional length, read as signed.
    struct Case {
        char const* name;
        float bias;
        bool dataPath;
        uint32_t w3;
        unsigned char fl;
        long expected;
    } const cases[] = {
        {"fractional length 8 rounds 76.8", 0.3f, true, 0, 8, 77},
        {"negative, halves away from zero", -0.3f, true, 0, 8, -77},
        {"byte 0xF8 is 2^-8", 512.f, true, 0, 0xF8, 2},
        {"width 8 truncates 76.8", 0.3f, false, 8, 0, 76},
        {"width 16", 1.0f, false, 16, 0, 65536},
        {"width 16, negative truncates toward zero", -0.3f, false, 16, 0, -19660},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = convolution("conv", {c.bias});
        // The widths are replaced so that w3 varies per case. The fractional lengths below are
        // attached in every case, but they only matter when a data path is given.
        node->attr().setQuantizationWidths({8, 8, 8, c.w3, 8});
        auto fls = std::make_shared<FractionalLengths>();
        fls->bias = {c.fl};
        node->attr().setFractionalLengthData(fls);
        // A non-empty path selects scaling by the attached bias fractional length, and an empty
        // one selects w3. For example, 0.3 × 2^8 = 76.8 gives 77 rounded or 76 truncated; 512 ×
        // 2^-8 = 2 with 0xF8 read as -8; and -0.3 × 2^16 = -19660.8 truncates to -19660.
        NNGraphNodeBiasFiller(c.dataPath ? "unused-data-path" : "").run(*node);
        EXPECT_THAT(biasValues(*node), ElementsAre(c.expected));
    }
}

TEST_F(FixedPointFillerTest, BiasesThatOverflowAreRefusedNamingTheLayer)
{
    // fl 100 scales 1e30 by 2^100. fl 0 leaves 1e20 unscaled, and that still exceeds the largest
    // 64-bit integer (about 9.22e18), so both cases are refused.
    for (int const fl : {100, 0}) {
        auto node = convolution("big", {fl == 0 ? 1e20f : 1e30f});
        auto fls = std::make_shared<FractionalLengths>();
        fls->bias = {static_cast<unsigned char>(fl)};
        node->attr().setFractionalLengthData(fls);
        EXPECT_THAT(thrownBy([&] { NNGraphNodeBiasFiller("unused").run(*node); }),
                    AllOf(HasSubstr("layer \"big\""), HasSubstr("overflows")));
    }
}

// The NPU reads a bias per output channel: a layer without a bias term gets
// zeros, and a fully connected layer's bias term comes from its own layer.
TEST_F(FixedPointFillerTest, EveryConvolutionAndFullyConnectedLayerGetsOneBiasPerChannel)
{
    // Three channels and no bias term: the filler still emits three biases, all zero.
    auto plain = convolution("plain", {}, 3);
    NNGraphNodeBiasFiller("").run(*plain);
    EXPECT_THAT(biasValues(*plain), ElementsAre(0, 0, 0));

    for (bool biasTerm : {true, false}) {
        SCOPED_TRACE(biasTerm ? "with a bias term" : "without");
        auto ip = std::make_shared<InnerProductAttr>();
        // Two outputs over three inputs gives six weights. The float biases are set in both cases,
        // so only biasTerm decides whether they are used.
        ip->outputCount = 2;
        ip->biasTerm = biasTerm;
        ip->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>(6, 1.f));
        ip->floatBiases = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -1.f});
        auto fc = test_support::detachedNode("fc", "InnerProduct", {{1, 3}}, {1, 2}, ip);
        fc->attr().setQuantizationWidths({8, 8, 8, 16, 8});
        NNGraphNodeBiasFiller filler("");
        EXPECT_EQ(filler.needsBias(*fc), biasTerm);
        filler.run(*fc);
        // With w3 = 16, 0.5 × 65536 = 32768 and -1 × 65536 = -65536. Without a bias term the float
        // biases are ignored and zeros are emitted.
        EXPECT_THAT(biasValues(*fc), biasTerm ? ElementsAre(32768, -65536) : ElementsAre(0, 0));
    }
}

TEST_F(FixedPointFillerTest, ShiftsWithoutDataPathHoldWidthW4PerChannelInTheDataBitWidth)
{
    auto node = convolution("conv", {}, 32);
    // Data bit width 16 makes each shift two bytes, so 32 channels give 64 bytes.
    NNGraphNodeShiftFiller("", 16).run(*node);
    ASSERT_NE(node->attr().shiftData(), nullptr);
    Bytes expected;
    // Each channel holds w4 = 8 in little-endian order: the low byte 0x08, then 0x00.
    for (int c = 0; c < 32; ++c)
        expected.insert(expected.end(), {0x08, 0x00});
    EXPECT_THAT(node->attr().shiftData()->data(), ElementsAreArray(expected));
}

TEST_F(FixedPointFillerTest, PreparedFilesAreReadFromTheDataPathUnderTheLayerName)
{
    TempDir dir;
    // This is a process-wide switch: with it on, prepared files are read as they are. It stays set
    // for the tests that follow.
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    writeBytes(dir, "conv_shift.bin", {3, 4});
    Bytes biasFile;
    // Each bias is eight little-endian bytes of its two's-complement value, so -2 becomes FE
    // followed by seven FF bytes.
    for (int64_t v : {int64_t(5), int64_t(-2)})
        for (int k = 0; k < 8; ++k)
            biasFile.push_back(static_cast<unsigned char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF));
    writeBytes(dir, "conv_bias.bin", biasFile);

    // Two zero float biases give two channels and a bias term. The values checked below come from
    // the files, not from these floats.
    auto node = convolution("conv", {0.f, 0.f});
    // Bit width 8: the shift file holds one byte per channel, here 3 and 4.
    NNGraphNodeShiftFiller(dir.path().string(), 8).run(*node);
    NNGraphNodeBiasFiller(dir.path().string()).run(*node);
    EXPECT_THAT(node->attr().shiftData()->data(), ElementsAre(3, 4));
    EXPECT_THAT(biasValues(*node), ElementsAre(5, -2));

    // With the knob on only table activations read fractional lengths: input and output.
    writeBytes(dir, "sig_in_fl.bin", {6, 6});
    // 0xF9 comes back as the same raw byte; no signed conversion happens when lengths are stored.
    writeBytes(dir, "sig_out_fl.bin", {7, 0xF9});
    auto sigmoid = test_support::detachedNode("sig", "Sigmoid", {{1, 2, 4, 4}}, {1, 2, 4, 4});
    NNGraphNodeFractionalLengthFiller fractional(dir.path().string(), 8);
    fractional.run(*sigmoid);
    fractional.run(*node);
    ASSERT_NE(sigmoid->attr().fractionalLengthData(), nullptr);
    EXPECT_THAT(sigmoid->attr().fractionalLengthData()->getInFractionalLength(0), ElementsAre(6, 6));
    EXPECT_THAT(sigmoid->attr().fractionalLengthData()->getOutFractionalLength(), ElementsAre(7, 0xF9));
    // The convolution gets no fractional-length data with the switch on, although it ran through
    // the same filler.
    EXPECT_EQ(node->attr().fractionalLengthData(), nullptr);
}

// A missing file or one of another size: the layer and the path are named.
TEST_F(FixedPointFillerTest, MissingOrWrongSizedFilesAreRefusedNamingLayerAndPath)
{
    TempDir dir;
    std::string const d = dir.path().string();
    // Every file is sized for three channels except out_fl, which has two, so the output file is
    // the one refused in the fractional-length cases. The weight file is O × I = 3 × 1, and
    // short_shift has one byte for three channels.
    writeBytes(dir, "short_shift.bin", {1});
    writeBytes(dir, "short_out_fl.bin", {1, 2});
    writeBytes(dir, "short_weight_fl.bin", {1, 2, 3});
    writeBytes(dir, "short_bias_fl.bin", {1, 2, 3});
    struct Case {
        char const* name;
        std::string layer;
        std::function<void(NNGraphNode&)> fill;
        std::string file;
    } const cases[] = {
        {"missing shift", "absent", [&](NNGraphNode& n) { NNGraphNodeShiftFiller(d, 8).run(n); },
         "/absent_shift.bin"},
        {"short shift", "short", [&](NNGraphNode& n) { NNGraphNodeShiftFiller(d, 8).run(n); }, "/short_shift.bin"},
        {"missing fractional lengths", "absent",
         [&](NNGraphNode& n) { NNGraphNodeFractionalLengthFiller(d, 8).run(n); }, "/absent_out_fl.bin"},
        {"too few output fractional lengths", "short",
         [&](NNGraphNode& n) { NNGraphNodeFractionalLengthFiller(d, 8).run(n); }, "/short_out_fl.bin"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A three-channel convolution named after the case's layer, so the expected path follows
        // from the layer name and suffix.
        auto node = convolution(c.layer, {}, 3);
        EXPECT_THAT(thrownBy([&] { c.fill(*node); }),
                    AllOf(HasSubstr("layer \"" + c.layer + "\""), HasSubstr(d + c.file)));
    }
}

// Prepared values the NPU's arithmetic leaves undefined (shifts above 62,
// biases beyond +-2^40) are refused naming the layer, the file and the
// channel; the bounds themselves are taken.
TEST_F(FixedPointFillerTest, PreparedValuesOutsideTheArithmeticAreRefused)
{
    // Uses the same eight-byte little-endian two's-complement layout as the bias file read in the
    // earlier test.
    auto biasBytes = [](std::vector<int64_t> const& values) {
        Bytes out;
        for (int64_t v : values)
            for (int k = 0; k < 8; ++k)
                out.push_back(static_cast<unsigned char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF));
        return out;
    };
    // 2^40 = 1099511627776. One beyond it is 1099511627777, the value shown in the refusal
    // messages.
    int64_t const bound = int64_t(1) << 40;
    // Read as two little-endian 16-bit shifts, {62, 0, 1, 1} is 62 and then 0x0101 = 257. The
    // bound cases show that 62 and ±2^40 are accepted while 63 and 2^40 + 1 are refused.
    struct Case {
        char const* what;
        bool knob;           // prepared files read whole; off: fractional-length files beside the shifts
        unsigned bitWidth;
        char const* suffix;  // the file written
        Bytes bytes;
        std::string refusal;  // empty: taken
    } const cases[] = {
        {"shift 255", true, 8, "_shift.bin", {3, 255}, "the shift of output channel 1 is 255"},
        {"shift 63", true, 8, "_shift.bin", {63, 0}, "the shift of output channel 0 is 63"},
        {"shift 62", true, 8, "_shift.bin", {62, 0}, ""},
        {"shift 255 beside fractional-length files", false, 8, "_shift.bin", {255, 1},
         "the shift of output channel 0 is 255"},
        {"16-bit shift 257", true, 16, "_shift.bin", {62, 0, 1, 1}, "the shift of output channel 1 is 257"},
        {"bias 2^40 + 1", true, 8, "_bias.bin", biasBytes({bound, bound + 1}),
         "the bias of output channel 1 is 1099511627777"},
        {"bias -2^40 - 1", true, 8, "_bias.bin", biasBytes({-bound - 1, 0}),
         "the bias of output channel 0 is -1099511627777"},
        {"biases of +-2^40", true, 8, "_bias.bin", biasBytes({-bound, bound}), ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string const d = dir.path().string();
        Configuration::FRONTEND_USE_QUANTIZED_INPUT = c.knob;
        // Both files start valid: a shift of 1 per channel in the case's bit width (16-bit 1 is 01
        // 00) and zero biases. The case then overwrites one of them.
        writeBytes(dir, "conv_shift.bin", c.bitWidth == 8 ? Bytes{1, 1} : Bytes{1, 0, 1, 0});
        writeBytes(dir, "conv_bias.bin", biasBytes({0, 0}));
        // This returned path must appear in quotes inside the refusal.
        std::string const file = writeBytes(dir, std::string("conv") + c.suffix, c.bytes);
        auto node = convolution("conv", {0.f, 0.f});
        // The shift filler runs first, so a refused shift stops the bias filler from running. A
        // bias case therefore needs valid shifts.
        std::string const thrown = thrownBy([&] {
            NNGraphNodeShiftFiller(d, c.bitWidth).run(*node);
            NNGraphNodeBiasFiller(d).run(*node);
        });
        if (c.refusal.empty())
            EXPECT_EQ(thrown, "");
        else
            EXPECT_THAT(thrown, AllOf(HasSubstr("layer \"conv\""), HasSubstr("\"" + file + "\""),
                                      HasSubstr(c.refusal)));
    }
}

// One function names every file; a name that could leave the data path is
// refused before anything is read.
TEST_F(FixedPointFillerTest, UnsafeLayerNamesAreRefused)
{
    // The path and the layer name are joined with exactly one slash, whether or not the path ends
    // in one. Dots inside a name are allowed.
    EXPECT_EQ(preparedFileName("d", "conv.1", "_shift.bin"), "d/conv.1_shift.bin");
    EXPECT_EQ(preparedFileName("d/", "c", "_out_fl.bin"), "d/c_out_fl.bin");
    // Refused names are the empty name, a single dot, a double dot, and names containing a slash,
    // a backslash or a NUL. The NUL name is built with length 3 so the NUL stays in the string.
    for (std::string const& name : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                   std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        // The message prints NUL as a backslash followed by 0, so the trace and the expected text
        // use that spelling.
        std::string const shown = name.find('\0') == std::string::npos ? name : "a\\0b";
        SCOPED_TRACE(shown);
        EXPECT_THAT(thrownBy([&] { preparedFileName("d", name, "_shift.bin"); }),
                    AllOf(HasSubstr("layer \"" + shown + "\""), HasSubstr("cannot name a data file")));
    }
    // The shift filler builds its file name the same way, so this layer name is refused there too.
    auto node = convolution("../escape", {}, 1);
    EXPECT_THAT(thrownBy([&] { NNGraphNodeShiftFiller("d", 8).run(*node); }),
                HasSubstr("layer \"../escape\""));
}

// Input -> a, b (1x1 convolutions, 3 channels) -> sum; the files of every
// layer are written into the data folder.
class EltwiseGraph : public FixedPointFillerTest {
protected:
    void SetUp() override
    {
        // Two input channels; each convolution maps them to three with a 1x1 kernel, giving 3 × 2
        // = 6 weights.
        builder.input("in", {1, 2, 4, 4});
        for (char const* name : {"a", "b"}) {
            auto layer = builder.conv(name, {"in"}, {1, 3, 4, 4});
            auto& conv = attrOf<ConvAttr>(*layer);
            conv.inputChannels = 2;
            conv.kernelSize = {1, 1};
            conv.floatWeights = std::make_shared<std::vector<float>>(6, 0.25f);
        }
        builder.eltwise("sum", {"a", "b"});
        graph = builder.buildGraph();
        // The input's file has one length per input channel (two). Each convolution has O × I = 6
        // weight lengths, one shared bias length and one shift per output channel.
        writeBytes(dir, "in_out_fl.bin", {7, 7});
        for (char const* name : {"a", "b"}) {
            writeBytes(dir, std::string(name) + "_weight_fl.bin", Bytes(6, 7));
            writeBytes(dir, std::string(name) + "_bias_fl.bin", {14});
            writeBytes(dir, std::string(name) + "_shift.bin", {8, 8, 8});
        }
        // The lengths differ per channel on purpose: a's smallest is 5, and b's 0xFE is -2, its
        // smallest.
        writeBytes(dir, "a_out_fl.bin", {7, 5, 6});
        writeBytes(dir, "b_out_fl.bin", {4, 4, 0xFE});
        writeBytes(dir, "sum_out_fl.bin", {3, 3, 3});
    }

    // The constants chain of the driver over the graph's nodes in order.
    void fill(unsigned int soc)
    {
        // The SOC is stored in the shared options, so it stays set after the test.
        options().socType = soc;
        std::string const d = dir.path().string();
        NNGraphNodeFillerChain chain;
        // Fractional lengths are filled before shifts, which SOC0 raises by the length each
        // channel lost. The multiple-input step comes last and sees the lowered lengths.
        chain.add<NNGraphNodeFractionalLengthFiller>(d, 8u)
            .add<NNGraphNodeShiftFiller>(d, 8u)
            .add<NNGraphNodeBiasFiller>(d)
            .add<NNGraphNodeMultipleInputFiller>(d);
        auto nodes = std::make_shared<VectorNodes_t>();
        // Producers come before consumers, so each node's inputs are filled before the node
        // itself.
        for (char const* name : {"in", "a", "b", "sum"})
            nodes->push_back(nodeNamed(*graph, name));
        chain.run(nodes);
    }

    // Returns a copy. The node must already carry fractional-length data, since nothing checks for
    // null.
    Bytes outFl(char const* name) { return nodeNamed(*graph, name)->attr().fractionalLengthData()->getOutFractionalLength(); }

    test_support::NetworkBuilder builder;
    std::shared_ptr<NNGraph> graph;
    TempDir dir;
};

// On SOC0 a producer of an element-wise operation gets one output fractional
// length, the smallest (signed: 0xFE is -2), and its shifts follow; other
// chips keep the files'.
TEST_F(EltwiseGraph, Soc0GivesProducersOfAnEltwiseTheirSmallestFractionalLength)
{
    fill(SOC0);
    // a's {7,5,6} is lowered to its minimum, 5, and b's {4,4,-2} is lowered to -2.
    EXPECT_THAT(outFl("a"), ElementsAre(5, 5, 5));
    EXPECT_THAT(outFl("b"), ElementsAre(0xFE, 0xFE, 0xFE));
    auto* sum = nodeNamed(*graph, "sum");
    auto multiple = std::dynamic_pointer_cast<NPUMultipleInputMemoryData>(sum->attr().multipleInputData());
    ASSERT_NE(multiple, nullptr);
    EXPECT_THAT(multiple->getFractionalLengthData(0), ElementsAre(5, 5, 5));
    EXPECT_THAT(multiple->getFractionalLengthData(1), ElementsAre(0xFE, 0xFE, 0xFE));
    EXPECT_THAT(multiple->getOutputFractionalLength(), ElementsAre(3, 3, 3));
    // The prepared shifts (8 each) grow by what each output channel lost.
    EXPECT_THAT(nodeNamed(*graph, "a")->attr().shiftData()->data(), ElementsAre(10, 8, 9));
    EXPECT_THAT(nodeNamed(*graph, "b")->attr().shiftData()->data(), ElementsAre(14, 14, 8));
}

// A max pooling between a convolution and the add has no shift to follow a
// lowered length: on SOC0 it is refused unless its lengths are one already.
TEST(FixedPointFillerSoc0, MaxPoolingIntoAnEltwiseNeedsOneFractionalLength)
{
    // One length ({5,5,5}) is taken as is. Three different lengths ({7,5,6}) would need
    // per-channel lowering, which the pooling cannot apply.
    for (bool uniform : {true, false}) {
        SCOPED_TRACE(uniform ? "one length" : "three lengths");
        test_support::NetworkBuilder b;
        b.input("in", {1, 2, 4, 4});
        auto conv = b.conv("a", {"in"}, {1, 3, 4, 4});
        auto& attr = attrOf<ConvAttr>(*conv);
        attr.inputChannels = 2;
        attr.kernelSize = {1, 1};
        attr.floatWeights = std::make_shared<std::vector<float>>(6, 0.25f);
        b.pool("p", {"a"}, {1, 3, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}, "MaxPool");
        b.input("other", {1, 3, 4, 4});
        b.eltwise("sum", {"p", "other"});
        auto graph = b.buildGraph();
        TempDir dir;
        writeBytes(dir, "in_out_fl.bin", {7, 7});
        writeBytes(dir, "other_out_fl.bin", {5, 5, 5});
        writeBytes(dir, "a_out_fl.bin", {5, 5, 5});
        writeBytes(dir, "a_weight_fl.bin", Bytes(6, 7));
        writeBytes(dir, "a_bias_fl.bin", {14});
        writeBytes(dir, "p_out_fl.bin", uniform ? Bytes{5, 5, 5} : Bytes{7, 5, 6});
        writeBytes(dir, "sum_out_fl.bin", {3, 3, 3});
        CompileOptions::GetInstance().socType = SOC0;
        NNGraphNodeFractionalLengthFiller filler(dir.path().string(), 8u);
        // Producers are filled first. The add itself is never run here; any refusal comes from
        // filling the pooling.
        for (char const* name : {"in", "other", "a"})
            filler.run(*nodeNamed(*graph, name));
        NNGraphNode* pool = nodeNamed(*graph, "p");
        if (uniform) {
            filler.run(*pool);
            EXPECT_THAT(pool->attr().fractionalLengthData()->getOutFractionalLength(), ElementsAre(5, 5, 5));
        } else {
            EXPECT_THAT(thrownBy([&] { filler.run(*pool); }), HasSubstr("no shift to bring them to one"));
        }
    }
}

TEST_F(EltwiseGraph, OtherChipsKeepTheFractionalLengthsOfTheFiles)
{
    fill(SOC1);
    // No lowering on this chip: the files' lengths reach the add unchanged, including the negative
    // 0xFE.
    EXPECT_THAT(outFl("a"), ElementsAre(7, 5, 6));
    auto multiple = nodeNamed(*graph, "sum")->attr().multipleInputData();
    EXPECT_THAT(multiple->getFractionalLengthData(0), ElementsAre(7, 5, 6));
    EXPECT_THAT(multiple->getFractionalLengthData(1), ElementsAre(4, 4, 0xFE));
    // Every convolution carries its constants: zero biases (no bias term), shifts.
    auto* a = nodeNamed(*graph, "a");
    EXPECT_THAT(biasValues(*a), ElementsAre(0, 0, 0));
    // The shifts are exactly as prepared, with no adjustment.
    EXPECT_THAT(a->attr().shiftData()->data(), ElementsAre(8, 8, 8));
}

TEST_F(EltwiseGraph, WithoutDataPathTheWidthsGiveTheMultipleInputData)
{
    NNGraphNodeFillerChain chain;
    // Empty data path: no file is read, and the lengths come from the widths.
    chain.add<NNGraphNodeFractionalLengthFiller>(std::string(), 8u).add<NNGraphNodeMultipleInputFiller>(std::string());
    auto* sum = nodeNamed(*graph, "sum");
    // Every width except index 3 is 8, and every length checked below is 8.
    for (char const* name : {"a", "b", "sum"})
        nodeNamed(*graph, name)->attr().setQuantizationWidths({8, 8, 8, 16, 8});
    auto nodes = std::make_shared<VectorNodes_t>(VectorNodes_t{nodeNamed(*graph, "a"), nodeNamed(*graph, "b"), sum});
    chain.run(nodes);
    auto multiple = std::dynamic_pointer_cast<NPUMultipleInputMemoryData>(sum->attr().multipleInputData());
    ASSERT_NE(multiple, nullptr);
    EXPECT_THAT(multiple->getFractionalLengthData(0), ElementsAre(8, 8, 8));
    EXPECT_THAT(multiple->getFractionalLengthData(1), ElementsAre(8, 8, 8));
    EXPECT_THAT(multiple->getOutputFractionalLength(), ElementsAre(8, 8, 8));
}

TEST_F(EltwiseGraph, PreparedMultipleInputFilesAreReadForEachInput)
{
    // With the switch on, the multiple-input filler reads sum_in<k>.bin and sum_fl<k>.bin for each
    // input k. No fractional-length filler runs on sum first.
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    for (char const* k : {"0", "1"}) {
        writeBytes(dir, std::string("sum_in") + k + ".bin", {0});
        // The two inputs differ only in channel 0 (1 versus 2), so swapped inputs would show.
        writeBytes(dir, std::string("sum_fl") + k + ".bin", {static_cast<unsigned char>(k[0] == '0' ? 1 : 2), 2, 3});
    }
    NNGraphNodeMultipleInputFiller(dir.path().string()).run(*nodeNamed(*graph, "sum"));
    auto multiple = nodeNamed(*graph, "sum")->attr().multipleInputData();
    EXPECT_THAT(multiple->getFractionalLengthData(0), ElementsAre(1, 2, 3));
    EXPECT_THAT(multiple->getFractionalLengthData(1), ElementsAre(2, 2, 3));
}

// An add lifts its inputs to the finest of the three fractional lengths,
// by at most 48 bits: prepared lengths further apart are refused naming the
// layer and its files.
TEST_F(EltwiseGraph, PreparedFractionalLengthsTooFarApartAreRefused)
{
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    writeBytes(dir, "sum_in0.bin", {0});
    writeBytes(dir, "sum_in1.bin", {0});
    writeBytes(dir, "sum_fl0.bin", {3, 3, 3});
    // 0xF8 is -8 and sits on channel 2 only.
    writeBytes(dir, "sum_out_fl.bin", {3, 3, 0xF8});
    // Lifting from -8 to 41 takes 49 bits, which is over 48, so it is refused. Lifting to 40 takes
    // exactly 48, the largest amount accepted.
    for (unsigned char const far : {41, 40}) {
        SCOPED_TRACE(int(far));
        // Channel 2: output -8, input 1 at `far`.
        writeBytes(dir, "sum_fl1.bin", {3, 3, far});
        std::string const thrown =
            thrownBy([&] { NNGraphNodeMultipleInputFiller(dir.path().string()).run(*nodeNamed(*graph, "sum")); });
        if (far == 40)
            EXPECT_EQ(thrown, "");
        else
            EXPECT_THAT(thrown, AllOf(HasSubstr("layer \"sum\""), HasSubstr(dir.path().string() + "/sum_fl<k>.bin"),
                                      HasSubstr("fractional lengths of channel 2"), HasSubstr("lie 49 apart")));
    }
}

// An element-wise operation whose input fractional lengths do not cover its
// input depth, or that lacks a producer, is refused naming it.
TEST_F(FixedPointFillerTest, EltwiseDepthMismatchAndMissingProducerAreRefused)
{
    test_support::NetworkBuilder b;
    b.input("x", {1, 3, 2, 2});
    b.input("y", {1, 3, 2, 2});
    b.eltwise("sum", {"x", "y"});
    auto graph = b.buildGraph();
    auto* sum = nodeNamed(*graph, "sum");
    auto fls = std::make_shared<FractionalLengths>();
    // Input 0 has two lengths for a depth of 3, while input 1 has three, so only input 0 is named.
    fls->in[0] = {1, 2};
    fls->in[1] = {1, 2, 3};
    fls->out = {1, 2, 3};
    sum->attr().setFractionalLengthData(fls);
    EXPECT_THAT(thrownBy([&] { NNGraphNodeMultipleInputFiller("d").run(*sum); }),
                AllOf(HasSubstr("layer \"sum\""), HasSubstr("input 0 has 2 fractional lengths"),
                      HasSubstr("input depth is 3")));

    // A node built outside any graph has no producers, which the message reports as "it has 0".
    auto lone = test_support::detachedNode("lone", "Eltwise", {{1, 3, 2, 2}}, {1, 3, 2, 2});
    EXPECT_THAT(thrownBy([&] { NNGraphNodeMultipleInputFiller("").run(*lone); }),
                AllOf(HasSubstr("layer \"lone\""), HasSubstr("it has 0")));
}

// Nodes that pass values on read no fractional lengths of their own: the
// element-wise step looks through them, and through a concatenation joins
// its producers'. A producer that cannot be looked through is named.
TEST_F(FixedPointFillerTest, EltwiseInputsResolveThroughPassThroughNodes)
{
    TempDir dir;
    test_support::NetworkBuilder b;
    b.input("x", {1, 2, 4, 4});
    b.input("y", {1, 2, 4, 4});
    b.input("z", {1, 4, 4, 4});
    b.relu("r1", {"x"});
    b.relu("r2", {"r1"});  // after a ReLU: no file of its own
    b.pool("p", {"r2"}, {1, 2, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}, "MaxPool");
    b.concat("cat", {"p", "y"}, {1, 4, 4, 4});
    b.eltwise("sum", {"cat", "z"});
    auto graph = b.buildGraph();
    // x's lengths are never reached, because r1 has its own file and the lookup stops there.
    writeBytes(dir, "x_out_fl.bin", {1, 1});
    writeBytes(dir, "y_out_fl.bin", {2, 2});
    writeBytes(dir, "z_out_fl.bin", {3, 3, 3, 3});
    writeBytes(dir, "r1_out_fl.bin", {4, 5});
    writeBytes(dir, "sum_out_fl.bin", {0, 0, 0, 0});

    NNGraphNodeFractionalLengthFiller filler(dir.path().string(), 8);
    for (char const* name : {"x", "y", "z", "r1", "r2", "p", "cat", "sum"})
        filler.run(*nodeNamed(*graph, name));
    // The second ReLU reads no file and keeps no data; its consumers look through it to r1.
    EXPECT_EQ(nodeNamed(*graph, "r2")->attr().fractionalLengthData(), nullptr);
    auto const& fls = nodeNamed(*graph, "sum")->attr().fractionalLengthData();
    // The concatenation joins r1's {4,5}, reached through p and r2, with y's {2,2}, in input
    // order.
    EXPECT_THAT(fls->getInFractionalLength(0), ElementsAre(4, 5, 2, 2));
    EXPECT_THAT(fls->getInFractionalLength(1), ElementsAre(3, 3, 3, 3));

    test_support::NetworkBuilder c;
    c.input("x", {1, 2, 4, 4});
    c.sameShape("soft", "Softmax", {"x"});
    c.eltwise("sum", {"soft", "x"});
    auto other = c.buildGraph();
    // A Softmax is not looked through, and it has no lengths here because no filler ran on this
    // graph.
    EXPECT_THAT(thrownBy([&] { resolveOutputFractionalLengths(*nodeNamed(*other, "soft")); }),
                AllOf(HasSubstr("layer \"soft\""), HasSubstr("output fractional lengths are not known")));
}

// Sizes of the three fractional-length files of a convolution.
TEST_F(FixedPointFillerTest, ConvolutionFractionalLengthFilesMustCoverTheirChannels)
{
    TempDir dir;
    // Two output channels; the single bias length applies to both.
    writeBytes(dir, "conv_out_fl.bin", {1, 1});
    writeBytes(dir, "conv_bias_fl.bin", {9});  // one shared by both channels
    NNGraphNodeFractionalLengthFiller filler(dir.path().string(), 8);

    // O × I = 2 × 1 = 2.
    writeBytes(dir, "conv_weight_fl.bin", {8, 8});  // O × I = 2
    auto node = convolution("conv", {}, 2);
    // The same filler runs again after each rewrite below, and each run sees the new file
    // contents.
    filler.run(*node);
    EXPECT_THAT(node->attr().fractionalLengthData()->getWeightFractionalLength(), ElementsAre(8, 8));

    writeBytes(dir, "conv_weight_fl.bin", {8});
    EXPECT_THAT(thrownBy([&] { filler.run(*node); }),
                AllOf(HasSubstr("layer \"conv\""), HasSubstr("conv_weight_fl.bin\" holds 1 weight fractional "
                                                             "lengths, expected 2")));
    writeBytes(dir, "conv_weight_fl.bin", {8, 8});
    // A bias file holds either one shared length or one per channel; three lengths for two
    // channels is neither.
    writeBytes(dir, "conv_bias_fl.bin", {9, 9, 9});
    EXPECT_THAT(thrownBy([&] { filler.run(*node); }), HasSubstr("holds 3 bias fractional lengths, expected 2"));
}

} // namespace
