// The concatenation fix-up fillers of the fixed-point path: dummy
// convolutions for producers of several concatenations (and odd grouped ones
// on SOC1 to SOC3), and even channel counts into concatenations on SOC1 to
// SOC3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compilation.h"
#include "LogCapture.h"
#include "NNGraph.h"
#include "NNGraphConcatFixupFiller.h"
#include "NNGraphIter.h"
#include "NNGraphNodeDataFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "NetJsonImporter.h"
#include "NetworkBuilder.h"
#include "ShiftBytes.h"
#include "nnmodel/LayerAttrs.h"

namespace {

using namespace QELM;
using test_support::Names;
using test_support::Shape;
using test_support::shiftBytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A network, its graph and its execution order, with the fillers run over
// that order as the driver runs them.
class Net : public test_support::NetworkBuilder {
public:
    void groupedConv(std::string const& name, std::string const& from, int channels, int group)
    {
        Shape out = shapeOf(from);
        out.at(1) = channels;
        auto& attr = test_support::attrOf<ConvAttr>(*conv(name, {from}, out));
        attr.inputChannels = shapeOf(from).at(1);
        attr.group = group;
    }

    void build()
    {
        graph = buildGraph();
        linear = graph->linearize();
    }

    NNGraphNode* node(std::string const& name)
    {
        for (NNGraphNode* n : *linear)
            if (n->graphName() == name)
                return n;
        throw std::logic_error("no node " + name);
    }

    // Chain (b) of the driver: dummy convolutions, then buffers.
    void addDummiesAndBuffers(SOCType soc)
    {
        LogCapture quiet(Logging::kOff);
        NNGraphNodeFillerChain chain;
        chain.add<NNGraphNodeAddDummyConvToNodeWithAllConcatOut>(graph, linear, soc)
            .add<NNGraphNodeDataFiller>("NO_FORMAT");
        chain.run(linear);
    }

    void addDummies(SOCType soc)
    {
        LogCapture quiet(Logging::kOff);
        NNGraphNodeFillerChain chain;
        chain.add<NNGraphNodeAddDummyConvToNodeWithAllConcatOut>(graph, linear, soc);
        chain.run(linear);
    }

    Names linearNames() const { return test_support::graphNames(*linear); }

    std::shared_ptr<NNGraph> graph;
    std::shared_ptr<VectorNodes_t> linear;
};

std::shared_ptr<NNGraphChannelSlicedFeatureNode> sliceOut(NNGraphNode* n)
{
    return std::dynamic_pointer_cast<NNGraphChannelSlicedFeatureNode>(n->attr().getFirstOutDataNodes());
}

// ------------------------------------------------------- dummy convolutions

// Each pass takes the deepest concatenation (the first on ties) off the
// producer; the loop stops with one left.
TEST(AddDummyConvToNodeWithAllConcatOut, AConvolutionFeedingThreeConcatenationsGetsTwoDummies)
{
    Net n;
    n.input("in", {1, 3, 4, 4});
    n.conv("conv", {"in"}, {1, 4, 4, 4});
    for (char const* other : {"x", "y", "z"})
        n.conv(other, {"in"}, {1, 2, 4, 4});
    n.concat("catA", {"conv", "x"}, {1, 6, 4, 4});
    n.concat("catB", {"conv", "y"}, {1, 6, 4, 4});
    n.concat("catC", {"conv", "z"}, {1, 6, 4, 4});
    n.build();
    std::size_t const before = n.linear->size();
    n.addDummies(SOC0);

    NNGraphNode* conv = n.node("conv");
    EXPECT_THAT(test_support::graphNames(conv->next()), ElementsAre("dummyConv_conv", "dummyConv_conv", "catC"));
    EXPECT_EQ(conv->next()[0]->firstNext(), n.node("catA"));
    EXPECT_EQ(conv->next()[1]->firstNext(), n.node("catB"));
    EXPECT_EQ(n.linear->size(), before + 2);
    // Each dummy is filled just before the concatenation it feeds.
    for (NNGraphNode* d : {conv->next()[0], conv->next()[1]}) {
        auto const at = std::find(n.linear->begin(), n.linear->end(), d);
        ASSERT_NE(at, n.linear->end());
        EXPECT_EQ(*(at + 1), d->firstNext());
        EXPECT_GT(at - n.linear->begin(), std::find(n.linear->begin(), n.linear->end(), conv) - n.linear->begin());
    }
}

TEST(AddDummyConvToNodeWithAllConcatOut, TheDeepestConcatenationIsWrittenThroughTheDummy)
{
    Net n;
    n.input("in", {1, 3, 4, 4});
    n.conv("conv", {"in"}, {1, 4, 4, 4});
    n.concat("shallow", {"conv", "in"}, {1, 7, 4, 4});
    n.relu("relu", {"conv"});
    n.concat("deep", {"conv", "relu"}, {1, 8, 4, 4});
    n.build();
    n.addDummies(SOC0);
    EXPECT_EQ(n.node("deep")->firstPrev()->graphName(), "dummyConv_conv");
    EXPECT_EQ(n.node("shallow")->firstPrev()->graphName(), "conv");
}

// On SOC1 an odd grouped convolution does not write into a concatenation: a
// dummy goes between, and the concatenation is marked, so that it in turn
// reads into a grouped consumer through a dummy. SOC0 has neither rule.
TEST(AddDummyConvToNodeWithAllConcatOut, AnOddGroupedConvolutionIntoAConcatenationOnSoc1)
{
    for (SOCType soc : {SOC0, SOC1}) {
        SCOPED_TRACE(soc);
        Net n;
        n.input("in", {1, 3, 4, 4});
        n.groupedConv("dw", "in", 3, 3);
        n.concat("cat", {"dw", "in"}, {1, 6, 4, 4});
        n.groupedConv("dw2", "cat", 6, 6);
        n.build();
        n.addDummies(soc);
        bool const rules = soc == SOC1;
        EXPECT_EQ(n.node("cat")->dummyMark(), rules);
        EXPECT_EQ(n.node("dw")->firstNext()->graphName(), rules ? "dummyConv_dw" : "cat");
        EXPECT_EQ(n.node("dw2")->firstPrev()->graphName(), rules ? "dummyConv_cat" : "cat");
        EXPECT_EQ(n.linear->size(), rules ? 6u : 4u);
    }
}

// conv5 feeds two concatenations of equal depth; the first, k, gets
// dummyConv_conv5 in its place. k's buffer and its offsets were made for
// conv5 when the network input (filled first) reached it, before the dummy
// existed: the dummy takes over conv5's slot.
TEST(AddDummyConvToNodeWithAllConcatOut, TheDummyTakesOverItsProducersSlice)
{
    Net n;
    n.input("in", {1, 3, 4, 4});
    n.conv("conv5", {"in"}, {1, 3, 4, 4});
    n.conv("x", {"in"}, {1, 4, 4, 4});
    n.concat("k", {"in", "conv5"}, {1, 6, 4, 4});
    n.concat("k2", {"conv5", "x"}, {1, 7, 4, 4});
    n.build();
    ASSERT_EQ(n.linear->front()->graphName(), "in");
    n.addDummiesAndBuffers(SOC0);

    NNGraphNode* d = n.node("dummyConv_conv5");
    EXPECT_EQ(d->firstNext(), n.node("k"));
    auto const base = std::dynamic_pointer_cast<NNGraphFeatureNode>(n.node("k")->attr().getFirstOutDataNodes());
    ASSERT_NE(base, nullptr);
    auto const slice = sliceOut(d);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->base(), base);
    EXPECT_EQ(slice->offset(), 3u);
    EXPECT_EQ(slice->length(), 3u);
    // conv5 itself writes its slot of k2, which the dummy reads.
    auto const own = sliceOut(n.node("conv5"));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->base(), n.node("k2")->attr().getFirstOutDataNodes());
    EXPECT_EQ(own->offset(), 0u);
    EXPECT_EQ(d->attr().getFirstInDataNodes(), n.node("conv5")->attr().getFirstOutDataNodes());
}

// --------------------------------------------------------------- evening

// Fractional lengths held in memory, as a filler would attach them.
class MemoryFractionalLengths : public NPUFractionalLength {
public:
    std::vector<unsigned char>& getInFractionalLength(unsigned int i) override { return _in.at(i); }
    std::vector<unsigned char>& getOutFractionalLength() override { return out; }
    std::vector<unsigned char>& getWeightFractionalLength() override { return weight; }
    std::vector<unsigned char>& getBiasFractionalLength() override { return bias; }

    std::vector<unsigned char> out, weight, bias;

private:
    std::array<std::vector<unsigned char>, 4> _in;
};

// Kernel values o*16 + i + 1: every weight tells where it came from.
std::shared_ptr<NN::Kernel::BinMemoryView<signed char>> numberedKernel(unsigned o, unsigned i)
{
    std::vector<signed char> values;
    for (unsigned a = 0; a < o; ++a)
        for (unsigned b = 0; b < i; ++b)
            values.push_back(static_cast<signed char>(a * 16 + b + 1));
    return std::make_shared<NN::Kernel::BinMemoryView<signed char>>(NN::Kernel::Shape(o, i, 1, 1),
                                                                    NN::Kernel::ValueOrder::OIHW, values);
}

// Constants of a fixed-point convolution of `o` outputs over `i` inputs.
void attachConstants(NNGraphNode* n, unsigned o, unsigned i)
{
    NNGraphAttribute& attr = n->attr();
    attr.setKernelData(numberedKernel(o, i));
    std::vector<unsigned long> bias;
    std::vector<unsigned char> shift, slopeShift, outFl, biasFl, weightFl;
    std::vector<unsigned int> slope;
    for (unsigned c = 0; c < o; ++c) {
        bias.push_back(100 + c);
        shift.push_back(static_cast<unsigned char>(4 + c));
        slope.push_back(1);
        slopeShift.push_back(0);
        outFl.push_back(static_cast<unsigned char>(5 + c));
        biasFl.push_back(static_cast<unsigned char>(9 + c));
        for (unsigned k = 0; k < i; ++k)
            weightFl.push_back(static_cast<unsigned char>(c * 10 + k));
    }
    attr.setBiasData(std::make_shared<NPUBiasMemoryData>(bias));
    attr.setShiftData(shiftBytes(shift));
    attr.setSlopeData(std::make_shared<NPUSlopeMemoryData>(slope));
    attr.setSlopeShiftData(shiftBytes(slopeShift));
    auto fl = std::make_shared<MemoryFractionalLengths>();
    fl->out = outFl;
    fl->weight = weightFl;
    fl->bias = biasFl;
    attr.setFractionalLengthData(fl);
}

// in -> a (3) and b (4) -> cat (7) -> head (5), with constants and buffers.
struct ThreePlusFour : Net {
    ThreePlusFour()
    {
        input("in", {1, 3, 4, 4});
        conv("a", {"in"}, {1, 3, 4, 4});
        conv("b", {"in"}, {1, 4, 4, 4});
        concat("cat", {"a", "b"}, {1, 7, 4, 4});
        conv("head", {"cat"}, {1, 5, 4, 4});
        build();
        attachConstants(node("a"), 3, 3);
        attachConstants(node("b"), 4, 3);
        attachConstants(node("head"), 5, 7);
        node("head")->attr().fractionalLengthData()->getInFractionalLength(0) = {0, 1, 2, 3, 4, 5, 6};
        auto catFl = std::make_shared<MemoryFractionalLengths>();
        catFl->out = {10, 11, 12, 13, 14, 15, 16};
        node("cat")->attr().setFractionalLengthData(catFl);
        addDummiesAndBuffers(SOC1);
    }

    void even(SOCType soc)
    {
        LogCapture quiet(Logging::kOff);
        NNGraphNodeFillerChain chain;
        chain.add<NNGraphNodeFillInputChannelOfConcatAsEven>(soc);
        chain.run(linear);
    }
};

std::vector<unsigned long> biasValues(NNGraphNode* n)
{
    std::vector<unsigned long> out;
    for (std::size_t k = 0; k < n->attr().biasData()->size(); ++k)
        out.push_back(n->attr().biasData()->value(static_cast<unsigned>(k)));
    return out;
}

TEST(FillInputChannelOfConcatAsEven, ThreePlusFourBecomesFourPlusFour)
{
    ThreePlusFour n;
    NNGraphNode* a = n.node("a");
    NNGraphNode* b = n.node("b");
    NNGraphNode* cat = n.node("cat");
    NNGraphNode* head = n.node("head");
    auto const oldBase = cat->attr().getFirstOutDataNodes();
    auto const aSliceId = a->attr().getFirstOutDataNodes()->id();
    auto const bSliceId = b->attr().getFirstOutDataNodes()->id();
    auto const bKernel = b->attr().kernelData();
    n.even(SOC1);

    // a: a fourth filter of zeros, bias 0, the last channel's shift and
    // fractional lengths repeated, slope 1 and slope shift 0.
    ASSERT_EQ(a->attr().kernelData()->shape(), NN::Kernel::Shape(4, 3, 1, 1));
    for (unsigned o = 0; o < 4; ++o)
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(a->attr().kernelData()->at(o, i, 0, 0), o < 3 ? static_cast<int>(o * 16 + i + 1) : 0);
    EXPECT_THAT(biasValues(a), ElementsAre(100, 101, 102, 0));
    EXPECT_THAT(a->attr().shiftData()->data(), ElementsAre(4, 5, 6, 6));
    ASSERT_EQ(a->attr().slopeData()->size(), 4u);
    EXPECT_EQ(a->attr().slopeData()->value(3), 1u);
    EXPECT_THAT(a->attr().slopeShiftData()->data(), ElementsAre(0, 0, 0, 0));
    auto& fl = *a->attr().fractionalLengthData();
    EXPECT_THAT(fl.getOutFractionalLength(), ElementsAre(5, 6, 7, 7));
    EXPECT_THAT(fl.getBiasFractionalLength(), ElementsAre(9, 10, 11, 11));
    EXPECT_THAT(fl.getWeightFractionalLength(), ElementsAre(0, 1, 2, 10, 11, 12, 20, 21, 22, 20, 21, 22));
    EXPECT_THAT(a->attr().getOutputShape(0), ElementsAre(1, 4, 4, 4));
    EXPECT_EQ(a->attr().getConvolutionParam()->outputDepth, 4);
    // b is even and left as it was.
    EXPECT_EQ(b->attr().kernelData(), bKernel);
    EXPECT_THAT(b->attr().getOutputShape(0), ElementsAre(1, 4, 4, 4));

    // One base of 8 channels under the old id; slices (0, 4) and (4, 4) under theirs.
    auto const base = std::dynamic_pointer_cast<NNGraphFeatureNode>(cat->attr().getFirstOutDataNodes());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(cat->attr().outDataNodes().size(), 1u);
    EXPECT_EQ(base->id(), oldBase->id());
    EXPECT_EQ(base->shape(), NN::Feature::Shape(1, 8, 4, 4));
    auto const aSlice = sliceOut(a);
    auto const bSlice = sliceOut(b);
    ASSERT_TRUE(aSlice && bSlice);
    EXPECT_EQ(aSlice->id(), aSliceId);
    EXPECT_EQ(bSlice->id(), bSliceId);
    EXPECT_EQ(aSlice->base(), base);
    EXPECT_EQ(bSlice->base(), base);
    EXPECT_EQ(std::make_pair(aSlice->offset(), aSlice->length()), std::make_pair(0u, 4u));
    EXPECT_EQ(std::make_pair(bSlice->offset(), bSlice->length()), std::make_pair(4u, 4u));
    EXPECT_THAT(cat->attr().getOutputShape(0), ElementsAre(1, 8, 4, 4));

    // head reads 8 channels: zero weights at input channel 3, the old ones
    // in order around it.
    ASSERT_EQ(head->attr().kernelData()->shape(), NN::Kernel::Shape(5, 8, 1, 1));
    for (unsigned o = 0; o < 5; ++o)
        for (unsigned i = 0; i < 8; ++i) {
            int const expected = i == 3 ? 0 : static_cast<int>(o * 16 + (i < 3 ? i : i - 1) + 1);
            EXPECT_EQ(head->attr().kernelData()->at(o, i, 0, 0), expected) << o << "," << i;
        }
    EXPECT_THAT(head->attr().getInputShape(0), ElementsAre(1, 8, 4, 4));
    // Per-channel fractional lengths of the concatenated map: the added
    // channel repeats the one before it.
    EXPECT_THAT(head->attr().fractionalLengthData()->getInFractionalLength(0), ElementsAre(0, 1, 2, 2, 3, 4, 5, 6));
    EXPECT_THAT(cat->attr().fractionalLengthData()->getOutFractionalLength(),
                ElementsAre(10, 11, 12, 12, 13, 14, 15, 16));
    EXPECT_THAT(head->attr().getOutputShape(0), ElementsAre(1, 5, 4, 4));
}

struct NoEveningCase {
    char const* name;
    SOCType soc;
    char const* producerKind;  // "conv", "pool" or "grouped"
    int oddChannels;           // channels of the first producer
    char const* consumerKind;  // "conv", "grouped" or "none"
};

TEST(FillInputChannelOfConcatAsEven, OnlyUngroupedConvolutionsAroundAnOddInputOffSoc0AreEvened)
{
    NoEveningCase const cases[] = {
        {"SOC0", SOC0, "conv", 3, "conv"},
        {"pooling predecessor", SOC1, "pool", 3, "conv"},
        {"grouped predecessor", SOC1, "grouped", 3, "conv"},
        {"grouped consumer", SOC1, "conv", 3, "grouped"},
        {"no consumer", SOC1, "conv", 3, "none"},
        {"even inputs", SOC1, "conv", 2, "conv"},
        {"SOC3", SOC3, "conv", 3, "conv"},
    };
    for (NoEveningCase const& c : cases) {
        SCOPED_TRACE(c.name);
        Net n;
        n.input("in", {1, 3, 4, 4});
        std::string const kind = c.producerKind;
        if (kind == "pool")
            n.pool("first", {"in"}, {1, 3, 4, 4}, {1, 1, 1, 1});
        else if (kind == "grouped")
            n.groupedConv("first", "in", 3, 3);
        else
            n.conv("first", {"in"}, {1, c.oddChannels, 4, 4});
        int const channels = kind == "conv" ? c.oddChannels : 3;
        n.conv("second", {"in"}, {1, 4, 4, 4});
        n.concat("cat", {"first", "second"}, {1, channels + 4, 4, 4});
        std::string const consumer = c.consumerKind;
        if (consumer == "conv")
            n.conv("head", {"cat"}, {1, 2, 4, 4});
        else if (consumer == "grouped")
            n.groupedConv("head", "cat", channels + 4, channels + 4);
        n.build();
        bool const expected = std::string(c.name) == "SOC3";
        EXPECT_EQ(NNGraphNodeFillInputChannelOfConcatAsEven(c.soc).needsFill(*n.node("cat")), expected);
    }
}

// The extra channel would reach every reader of the producer's buffer: a
// producer read elsewhere too is refused, before anything is changed.
TEST(FillInputChannelOfConcatAsEven, AnOddProducerReadByAnotherLayerIsRefused)
{
    Net n;
    n.input("in", {1, 3, 4, 4});
    n.conv("a", {"in"}, {1, 3, 4, 4});
    n.conv("b", {"in"}, {1, 4, 4, 4});
    n.concat("cat", {"a", "b"}, {1, 7, 4, 4});
    n.conv("head", {"cat"}, {1, 5, 4, 4});
    n.conv("tap", {"a"}, {1, 2, 4, 4});
    n.build();
    attachConstants(n.node("a"), 3, 3);
    attachConstants(n.node("b"), 4, 3);
    attachConstants(n.node("head"), 5, 7);
    attachConstants(n.node("tap"), 2, 3);
    n.addDummiesAndBuffers(SOC1);
    auto const kernel = n.node("a")->attr().kernelData();
    NNGraphNodeFillInputChannelOfConcatAsEven filler(SOC1);
    ASSERT_TRUE(filler.needsFill(*n.node("cat")));
    try {
        filler.run(*n.node("cat"));
        ADD_FAILURE() << "evening a producer read elsewhere was not refused";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("concatenation cat"));
        EXPECT_THAT(e.what(), HasSubstr("layer a is read by other layers too"));
    }
    EXPECT_EQ(n.node("a")->attr().kernelData(), kernel);
    EXPECT_THAT(n.node("cat")->attr().getOutputShape(0), ElementsAre(1, 7, 4, 4));
}

// ------------------------------------------------------------ whole compile

// The driver's chains on a golden network: the graph after the fillers,
// seen through the hook. Until every fixed-point constant is filled the
// compile itself may stop at the completeness check, and only there.
NNGraph const* compileAndKeepGraph(std::string const& network, Compilation& compilation)
{
    std::filesystem::path const path = std::filesystem::path(QELM_SOURCE_DIR) / "tests/golden/networks" / network;
    LogCapture quiet(Logging::kOff);
    auto net = QELM::netjson::importFile(path.string());
    NNGraph const* seen = nullptr;
    compilation.setAfterFillersHook([&seen](NNGraph& graph) { seen = &graph; });
    NPU::Code code;
    try {
        EXPECT_EQ(compilation.run(code, net.get()), Compilation::kSuccess);
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("the fixed-point path is not complete yet"));
    }
    return seen;
}

NNGraphNode* linearNode(NNGraph const& graph, std::string const& name)
{
    for (NNGraphNode* n : *graph.finalLinearNodes())
        if (n->graphName() == name)
            return n;
    return nullptr;
}

TEST(ConcatFixupDriver, TheFixedPointChainsEvenAConcatenationOnSoc1)
{
    Compilation compilation;
    NNGraph const* graph = compileAndKeepGraph("concat_evened_soc1.json", compilation);
    ASSERT_NE(graph, nullptr);
    NNGraphNode* a = linearNode(*graph, "a");
    NNGraphNode* head = linearNode(*graph, "head");
    ASSERT_TRUE(a && head);
    EXPECT_THAT(a->attr().getOutputShape(0), ElementsAre(1, 4, 4, 4));
    EXPECT_EQ(head->attr().kernelData()->shape(), NN::Kernel::Shape(2, 8, 1, 1));
    for (unsigned o = 0; o < 2; ++o)
        EXPECT_EQ(head->attr().kernelData()->at(o, 3, 0, 0), 0);
    EXPECT_EQ(a->attr().kernelData()->shape(), NN::Kernel::Shape(4, 3, 1, 1));
}

TEST(ConcatFixupDriver, TheFilterChainAddsTheDummyOnSoc1)
{
    Compilation compilation;
    NNGraph const* graph = compileAndKeepGraph("dummy_conv_grouped_soc1.json", compilation);
    ASSERT_NE(graph, nullptr);
    NNGraphNode* d = linearNode(*graph, "dummyConv_dw");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->firstNext(), linearNode(*graph, "dw"));
    EXPECT_EQ(d->firstPrev(), linearNode(*graph, "joined"));
    EXPECT_EQ(d->attr().kernelData()->shape(), NN::Kernel::Shape(7, 7, 1, 1));
    EXPECT_NE(d->attr().getFirstOutDataNodes(), nullptr);
}

} // namespace
