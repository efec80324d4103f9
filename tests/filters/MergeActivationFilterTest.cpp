// Activation merging: which activations fold into their producer, what the
// producer then carries, and the PReLU slopes read with the prepared files.
#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "Configuration.h"
#include "GraphTest.h"
#include "NNGraphFilter.h"
#include "NPUMemoryData.h"

namespace graph_test {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct SlopeCase {
    float slope;
    unsigned int maxShift;
    uint32_t denominator;
    uint32_t numerator;
    uint32_t shift;
};

// Each row is checked by calling calcReLUSlope with the row's slope and limit, then comparing the
// denominator, numerator and shift it leaves.
TEST(CalcReLUSlope, FindsTheFewestFractionBitsUpToTheLimit)
{
    // Traced for the first row: 0.25 × 2^2 = 1 exactly, so the search stops at shift 2 with
    // numerator 1 over denominator 4, well before the limit of 8. In every row the denominator is
    // 2 to the power of the shift.
    SlopeCase const cases[] = {
        {0.25f, 8, 4, 1, 2},
        {0.1f, 8, 256, 25, 8},   // inexact: stops at the limit
        {0.5f, 0, 1, 0, 0},      // no fraction bits allowed: the integer part
        {3.0f, 8, 1, 3, 0},
        {0.5f, 8, 2, 1, 1},
        {1.75f, 30, 4, 7, 2},
        // 1/3 is never exact: 2^16/3 = 21845.33 is the first whose rest falls
        // below 1e-5 of the denominator (2^15/3 leaves 0.67, 2e-5 of it).
        {1.0f / 3.0f, 30, 65536, 21845, 16},
        {-0.5f, 8, 1, 0, 0},     // negative slopes have no unsigned numerator
    };
    for (auto const& c : cases) {
        // Each failure reports which slope and limit produced it.
        SCOPED_TRACE(std::to_string(c.slope) + " max " + std::to_string(c.maxShift));
        ReLUSlope s;
        // This is preset to a value no case expects, so a row expecting numerator 0 proves the
        // call writes the field rather than leaving it.
        s.numerator = 99;
        calcReLUSlope(c.slope, &s, c.maxShift);
        EXPECT_EQ(s.denominator, c.denominator);
        EXPECT_EQ(s.numerator, c.numerator);
        EXPECT_EQ(s.shift, c.shift);
    }
    // A slope past 32 bits saturates rather than wrapping.
    ReLUSlope big;
    // 1e10 is above the 4294967295 a uint32_t holds, even at shift 0.
    calcReLUSlope(1e10f, &big, 8);
    EXPECT_EQ(big.numerator, std::numeric_limits<uint32_t>::max());
}

// Builds on GraphTest with a conv, activation and pool chain, a writer for the binary
// fractional-length files the PReLU merge reads, and readers for the slope data a producer carries
// after merging.
class MergeActivationTest : public GraphTest {
protected:
    // dataDir stays empty unless writeFile ran, so tests that write no file have nothing to
    // delete.
    void TearDown() override
    {
        if (!dataDir.empty())
            fs::remove_all(dataDir);
    }

    // conv (3 output channels) -> act -> pool.
    void convActPool(std::string const& actType)
    {
        chain("in", {1, 2, 4, 4}).conv("conv", 3);
        sameShape("act", actType, {"conv"});
        // The pool arguments are the output shape, the kernel and the strides: a 2x2 window every
        // 2 on each spatial axis.
        pool("pool", {"act"}, {1, 3, 2, 2}, {1, 1, 2, 2}, {1, 1, 2, 2});
    }


    // Writes raw signed bytes, one per value, into a file in the test's data directory, replacing
    // any earlier file of that name.
    void writeFile(std::string const& name, std::vector<int8_t> const& bytes)
    {
        if (dataDir.empty()) {
            // The directory is made on first use and named by process id, so separate test
            // processes do not share files.
            dataDir = fs::temp_directory_path() / ("qelm_merge_" + std::to_string(::getpid()));
            // Clears whatever an earlier run with the same process id left behind before the
            // directory is recreated.
            fs::remove_all(dataDir);
            fs::create_directories(dataDir);
        }
        std::ofstream out(dataDir / name, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Returns an empty list when the producer carries no slope data, or carries it in another
    // type. An expectation on an unmerged producer then fails on its contents rather than
    // dereferencing null.
    static std::vector<unsigned int> slopes(NNGraphNode* n)
    {
        auto const* s = dynamic_cast<NPUSlopeMemoryData const*>(n->attr().slopeData().get());
        return s ? s->values() : std::vector<unsigned int>{};
    }
    // Same contract as slopes(): empty when the producer holds no shift data.
    static std::vector<unsigned char> slopeShifts(NNGraphNode* n)
    {
        auto const& s = n->attr().slopeShiftData();
        return s ? s->data() : std::vector<unsigned char>{};
    }

    // Empty until the first writeFile call; TearDown removes it.
    fs::path dataDir;
};

TEST_F(MergeActivationTest, ReLUFoldsIntoTheConvolutionWithAUnitSlopePerChannel)
{
    convActPool("ReLU");
    build();
    // An empty data path is enough here because ReLU reads no files.
    MergeActivationFilter("").run(graph);
    EXPECT_THAT(linearNames(), ElementsAre("in", "conv", "pool"));
    NNGraphNode* conv = node("conv");
    EXPECT_EQ(conv->attr().activationType(), LT_ReLU);
    // There is one entry per conv output channel, three here, each with numerator 1 and shift 0.
    EXPECT_THAT(slopes(conv), ElementsAre(1u, 1u, 1u));
    EXPECT_THAT(slopeShifts(conv), ElementsAre(0, 0, 0));
    // Both link directions are checked, since removing act must rewire the consumer's prev list as
    // well as the producer's next list.
    EXPECT_THAT(names(node("pool")->prev()), ElementsAre("conv"));
    EXPECT_THAT(names(conv->next()), ElementsAre("pool"));
}

// The channel count comes from the producer's weights: a deconvolution's are
// I,O,H,W, a fully connected layer's [outputs, inputs].
TEST_F(MergeActivationTest, ReLUSlopeCountIsTheProducersOutputChannels)
{
    input("in", {1, 8, 4, 4});
    // The deconvolution declares 8 input and 16 output channels; the expected 16 slopes come from
    // the output count.
    auto deconv = add("up", "Deconvolution", {"in"}, {1, 16, 8, 8});
    auto& d = test_support::attrOf<ConvAttr>(*deconv);
    d.inputChannels = 8;
    d.outputChannels = 16;
    d.kernelSize = {2, 2};
    relu("upRelu", {"up"});
    // A fully connected layer with 10 outputs reads the same input, giving 10 slopes.
    innerProduct("fc", {"in"}, 10);
    relu("fcRelu", {"fc"});
    build();
    MergeActivationFilter("").run(graph);
    EXPECT_EQ(slopes(node("up")).size(), 16u);
    EXPECT_EQ(slopeShifts(node("up")).size(), 16u);
    EXPECT_EQ(slopes(node("fc")), std::vector<unsigned int>(10, 1u));
    EXPECT_EQ(slopeShifts(node("fc")).size(), 10u);
}

// Merged, the ReLU would apply to the buffer the other consumer reads as
// well, so it stays a layer of its own.
TEST_F(MergeActivationTest, ProducerWithAnotherConsumerKeepsItsActivationSeparate)
{
    convActPool("ReLU");
    // A second pooling reads conv directly, giving conv two consumers.
    pool("side", {"conv"}, {1, 3, 2, 2}, {1, 1, 2, 2}, {1, 1, 2, 2});
    build();
    MergeActivationFilter("").run(graph);
    EXPECT_FALSE(node("conv")->attr().hasActivation());
    EXPECT_THAT(names(node("conv")->next()), UnorderedElementsAre("act", "side"));
    // pool still reads act, so the activation remains a layer between them.
    EXPECT_THAT(names(node("pool")->prev()), ElementsAre("act"));
}

TEST_F(MergeActivationTest, OnlyAnActivationWhoseOneProducerComputesIsACandidate)
{
    // afterPool follows a max pooling rather than a convolution.
    chain("in", {1, 2, 4, 4}).conv("conv", 2).maxPool("pool", 2).relu("afterPool");
    relu("afterInput", {"in"});
    // afterSum's producer is an Eltwise summing conv and the input; conv here also feeds pool, sum
    // and tanh.
    add("sum", "Eltwise", {"conv", "in"}, {1, 2, 4, 4});
    relu("afterSum", {"sum"});
    sameShape("tanh", "TanH", {"conv"});
    build();
    MergeActivationFilter filter("");
    // Checked before the run: the filter accepts none of these nodes, including conv itself, which
    // is no activation.
    for (char const* name : {"afterPool", "afterInput", "afterSum", "tanh", "conv"})
        EXPECT_FALSE(filter.needsFilter(*node(name))) << name;
    filter.run(graph);
    // afterPool survives the run as a layer of its own.
    EXPECT_THAT(linearNames(), ::testing::Contains("afterPool"));
    EXPECT_FALSE(node("conv")->attr().hasActivation());
}

TEST_F(MergeActivationTest, OtherActivationsFoldWithTheirTypeOnly)
{
    for (char const* type : {"ReLU6", "Sigmoid", "AbsVal", "Power"}) {
        SCOPED_TRACE(type);
        restart();
        convActPool(type);
        build();
        MergeActivationFilter("").run(graph);
        NNGraphNode* conv = node("conv");
        // The producer takes the activation's own layer type, read back through layerTypeFromName.
        EXPECT_EQ(conv->attr().activationType(), layerTypeFromName(type));
        // Unlike ReLU, these types leave the producer without any slope or shift data.
        EXPECT_EQ(conv->attr().slopeData(), nullptr);
        EXPECT_EQ(conv->attr().slopeShiftData(), nullptr);
        EXPECT_THAT(names(conv->next()), ElementsAre("pool"));
    }
}

TEST_F(MergeActivationTest, TwoActivationsOfOneProducerBothStay)
{
    convActPool("ReLU");
    // A Sigmoid also reads conv, so conv has two activations as consumers.
    sameShape("act2", "Sigmoid", {"conv"});
    build();
    MergeActivationFilter("").run(graph);
    EXPECT_FALSE(node("conv")->attr().hasActivation());
    EXPECT_THAT(names(node("conv")->next()), UnorderedElementsAre("act", "act2"));
}

TEST_F(MergeActivationTest, PReLUWithoutPreparedFilesIsRefusedNamingIt)
{
    convActPool("PReLU");
    // One slope is set, so the refusal below comes from the empty data path and not from missing
    // slopes.
    test_support::attrOf<PReLUAttr>(layer("act")).slopes = {0.25f};
    // The file exists, so the second part shows that quantised input is refused even when the
    // fractional lengths could be read.
    writeFile("act_out_fl.bin", {0, 0, 0});
    build();
    EXPECT_THAT([&] { MergeActivationFilter("").run(graph); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    AllOf(HasSubstr("layer 'act' (PReLU)"), HasSubstr("data path"))));
    // The failed merge leaves no slope data behind on conv.
    EXPECT_EQ(node("conv")->attr().slopeData(), nullptr);

    // Quantised input reads no fixed-point files either.
    build();
    // A global switch; with it set, the run is refused even though the data path holding the file
    // is given.
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    EXPECT_THAT([&] { MergeActivationFilter(dataDir.string()).run(graph); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("layer 'act' (PReLU)")));
    EXPECT_EQ(node("conv")->attr().slopeData(), nullptr);
}

// Per channel, the slope gets at most 8 fraction bits more than the output's
// fractional length: 0.1 at fl 0 is 25 / 2^8, at fl -8 no bits are left.
TEST_F(MergeActivationTest, PReLUSlopesFollowTheOutputFractionalLengths)
{
    convActPool("PReLU");
    test_support::attrOf<PReLUAttr>(layer("act")).slopes = {0.25f, 0.1f, 0.1f};
    writeFile("act_out_fl.bin", {0, 0, -8});
    build();
    MergeActivationFilter(dataDir.string()).run(graph);
    NNGraphNode* conv = node("conv");
    EXPECT_EQ(conv->attr().activationType(), LT_PReLU);
    // Channel 0: 0.25 at fl 0 may use up to 8 bits and is exact at 2 bits, giving 1 / 2^2.
    EXPECT_THAT(slopes(conv), ElementsAre(1u, 25u, 0u));
    EXPECT_THAT(slopeShifts(conv), ElementsAre(2, 8, 0));
    EXPECT_THAT(linearNames(), ElementsAre("in", "conv", "pool"));
}

TEST_F(MergeActivationTest, OnePReLUSlopeServesEveryChannel)
{
    convActPool("PReLU");
    test_support::attrOf<PReLUAttr>(layer("act")).slopes = {0.5f};
    // A fractional length of 4 allows up to 12 bits, but 0.5 is exact at 1 bit: numerator 1 and
    // shift 1 on each channel.
    writeFile("act_out_fl.bin", {4, 4, 4});
    build();
    // The trailing slash still reaches the file, so the path may or may not end in a separator.
    MergeActivationFilter(dataDir.string() + "/").run(graph);
    EXPECT_THAT(slopes(node("conv")), ElementsAre(1u, 1u, 1u));
    EXPECT_THAT(slopeShifts(node("conv")), ElementsAre(1, 1, 1));
}

TEST_F(MergeActivationTest, PReLUThatCannotBeHeldIsRefusedNamingIt)
{
    // Each case gives a description, the PReLU slopes, the bytes of the fractional-length file (an
    // empty list means no file) and a fragment the error must contain.
    struct Case {
        char const* what;
        std::vector<float> slopes;
        std::vector<int8_t> fls;
        char const* message;
    } const cases[] = {
        {"two slopes for three channels", {0.1f, 0.2f}, {0, 0, 0}, "2 slopes, expected 1 or one per output channel (3)"},
        {"no slopes", {}, {0, 0, 0}, "no slopes"},
        {"negative slope", {0.1f, -0.2f, 0.1f}, {0, 0, 0}, "channel 1 cannot be held"},
        {"short fractional lengths", {0.1f}, {0, 0}, "act_out_fl.bin holds 2 output fractional lengths"},
        {"no fractional lengths", {0.1f}, {}, "cannot read its output fractional lengths"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        convActPool("PReLU");
        test_support::attrOf<PReLUAttr>(layer("act")).slopes = c.slopes;
        // Writing another file makes sure the directory exists, even for the case that writes no
        // fractional lengths.
        writeFile("other.bin", {0});
        // Removes the file left by the previous case, so the missing-file case really finds none.
        fs::remove(dataDir / "act_out_fl.bin");
        if (!c.fls.empty())
            writeFile("act_out_fl.bin", c.fls);
        build();
        EXPECT_THAT([&] { MergeActivationFilter(dataDir.string()).run(graph); },
                    ::testing::ThrowsMessage<std::runtime_error>(
                        AllOf(HasSubstr("layer 'act' (PReLU)"), HasSubstr(c.message))));
    }
}

// Every file read stays inside the data path.
TEST_F(MergeActivationTest, PReLUNameThatWouldLeaveTheDataPathIsRefused)
{
    // Two names are directory references and two hold a path separator; none may be used as a file
    // name under the data path.
    for (char const* name : {"..", ".", "a/b", "a\\b"}) {
        SCOPED_TRACE(name);
        restart();
        chain("in", {1, 2, 4, 4}).conv("conv", 3);
        sameShape(name, "PReLU", {"conv"});
        test_support::attrOf<PReLUAttr>(layer(name)).slopes = {0.5f};
        build();
        // No files are written for these layers; the expected message says the name itself cannot
        // be used.
        EXPECT_THAT([&] { MergeActivationFilter("/tmp").run(graph); },
                    ::testing::ThrowsMessage<std::runtime_error>(
                        AllOf(HasSubstr(std::string("layer \"") + name + "\""), HasSubstr("cannot name a data file"))));
    }
}

} // namespace
} // namespace graph_test
