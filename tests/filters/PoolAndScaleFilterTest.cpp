// Big-kernel pool splitting and concat scale folding.
#include <gmock/gmock.h>

#include <stdexcept>

#include "GraphTest.h"
#include "NNGraphFilter.h"

namespace graph_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Casts the layer's attribute to the expected type, recording a test failure when it is of another
// type.
template <typename Attr>
Attr& attrOf(NNGraphNode* n)
{
    auto* attr = dynamic_cast<Attr*>(n->attr().layer()->getAttr().get());
    EXPECT_NE(attr, nullptr);
    return *attr;
}

class SplitPoolTest : public GraphTest {};

TEST_F(SplitPoolTest, OnlyAnUnpaddedEightByEightWindowEightApartIsACandidate)
{
    // A single 8x8 window over an 8x8 map.
    input("in", {1, 16, 8, 8});
    pool("p88", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8});
    // p881 puts its 8s on other axes, p84 has a window 4 wide, and c88 is a convolution.
    pool("p881", {"in"}, {1, 16, 1, 1}, {1, 8, 8, 1});
    pool("p84", {"in"}, {1, 16, 1, 2}, {1, 1, 8, 4});
    conv("c88", {"in"}, {1, 16, 1, 1});
    // 2x2/2 then 4x4/4 covers 8x8 windows 8 apart: stride 1 or 4 over more
    // than one window per axis would read other windows.
    input("big", {1, 16, 16, 16});
    pool("stride8", {"big"}, {1, 16, 2, 2}, {1, 1, 8, 8}, {1, 1, 8, 8});
    // Stride 1 over 16 gives 16 - 8 + 1 = 9 overlapping windows per axis.
    pool("stride1", {"big"}, {1, 16, 9, 9}, {1, 1, 8, 8});
    // Stride 4 gives (16 - 8) / 4 + 1 = 3 windows per axis, each overlapping the next.
    pool("stride4", {"big"}, {1, 16, 3, 3}, {1, 1, 8, 8}, {1, 1, 4, 4});
    input("tall", {1, 16, 9, 8});
    // Nine rows at stride 1 give two window rows that share seven rows.
    pool("tall1", {"tall"}, {1, 16, 2, 1}, {1, 1, 8, 8});
    build();
    SplitBigKernelPoolFilter filter;
    EXPECT_TRUE(filter.needsFilter(*node("p88")));
    EXPECT_FALSE(filter.needsFilter(*node("p881")));
    EXPECT_FALSE(filter.needsFilter(*node("p84")));
    EXPECT_FALSE(filter.needsFilter(*node("c88")));
    EXPECT_TRUE(filter.needsFilter(*node("stride8")));
    EXPECT_FALSE(filter.needsFilter(*node("stride1")));
    EXPECT_FALSE(filter.needsFilter(*node("stride4")));
    EXPECT_FALSE(filter.needsFilter(*node("tall1")));
}

TEST_F(SplitPoolTest, SplitsIntoTwoByTwoStrideTwoThenFourByFourStrideFour)
{
    input("in", {1, 16, 8, 8});
    // The stride of 2 is never used to step, because one window covers the whole 8x8 map.
    pool("p", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8}, {1, 1, 2, 2});
    conv("c", {"p"}, {1, 4, 1, 1});
    build();
    // Counted before the run to show that the filter stores exactly one new node.
    std::size_t const storedBefore = graph->storedNodeCount();
    LogCapture log;
    SplitBigKernelPoolFilter().run(graph);

    NNGraphNode* p = node("p");
    ASSERT_EQ(p->next().size(), 1u);
    NNGraphNode* split = p->next()[0];
    EXPECT_EQ(split->graphName(), "p/split");
    EXPECT_EQ(split->attr().type(), LT_Pooling);
    EXPECT_EQ(graph->storedNodeCount(), storedBefore + 1);  // owned by the graph
    EXPECT_THAT(names(split->prev()), ElementsAre("p"));
    EXPECT_THAT(names(split->next()), ElementsAre("c"));
    EXPECT_THAT(names(node("c")->prev()), ElementsAre("p/split"));

    // p is rewritten in place as the first, 2x2 stage; the new node holds the 4x4 stage.
    EXPECT_EQ(attrOf<PoolAttr>(p).kernel, (Shape{1, 1, 2, 2}));
    EXPECT_EQ(attrOf<PoolAttr>(p).strides, (Shape{1, 1, 2, 2}));
    EXPECT_EQ(attrOf<PoolAttr>(split).kernel, (Shape{1, 1, 4, 4}));
    EXPECT_EQ(attrOf<PoolAttr>(split).strides, (Shape{1, 1, 4, 4}));
    // 8x8 -> 2x2/2 -> 4x4, then 4x4/4 -> 1x1, the shape the consumer expects.
    EXPECT_EQ(p->attr().getOutputShape(0), (Shape{1, 16, 4, 4}));
    EXPECT_EQ(split->attr().getInputShape(0), (Shape{1, 16, 4, 4}));
    EXPECT_EQ(split->attr().getOutputShape(0), (Shape{1, 16, 1, 1}));
    // The split writes the blob the consumer reads; the original layer's
    // result moves to a blob of its own.
    EXPECT_EQ(split->attr().layer()->getOutputs(), (Names{"p"}));
    EXPECT_EQ(p->attr().layer()->getOutputs(), split->attr().layer()->getInputs());
    EXPECT_NE(split->attr().layer()->getInputs(), (Names{"p"}));

    // Nodes below the split move down one level: split is at 3 and c at 4.
    EXPECT_EQ(split->level(), 3);
    EXPECT_EQ(node("c")->level(), 4);
    // Log lines are matched literally, colour escape codes and wording included.
    EXPECT_TRUE(log.contains("\033[1;33mLAYER(Pooling/p)\033[0m will be splited"));
    EXPECT_TRUE(log.contains("splited pool input shape : 1 16 4 4"));
    EXPECT_TRUE(log.contains("Re-assign level of nodes because new layer is added by split pool layer"));
}

TEST_F(SplitPoolTest, EveryConsumerMovesBehindTheSplitKeepingItsInputPosition)
{
    // Two split pools in one network; the Concat's input order must survive.
    input("in", {1, 16, 8, 8});
    // Both pools are split, and each gets a new node of its own.
    pool("p1", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8}, {1, 1, 2, 2});
    pool("p2", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8}, {1, 1, 2, 2});
    concat("cat", {"p1", "p2"}, {1, 32, 1, 1});
    conv("side", {"p1"}, {1, 4, 1, 1});
    build();
    SplitBigKernelPoolFilter().run(graph);

    NNGraphNode* s1 = node("p1")->firstNext();
    NNGraphNode* s2 = node("p2")->firstNext();
    ASSERT_NE(s1, s2);
    // Each new pooling has a name of its own: the concatenation keys its
    // slots by producer name.
    EXPECT_EQ(s1->graphName(), "p1/split");
    EXPECT_EQ(s2->graphName(), "p2/split");
    EXPECT_THAT(names(node("p1")->next()), ElementsAre("p1/split"));
    // The Concat's input order follows the split nodes that replace p1 and p2.
    EXPECT_EQ(node("cat")->prev(), (VectorNodes_t{s1, s2}));
    EXPECT_EQ(node("side")->prev(), (VectorNodes_t{s1}));
    // side reads p1, so it also moves behind p1's split, after cat.
    EXPECT_EQ(s1->next(), (VectorNodes_t{node("cat"), node("side")}));
}

class ScaleFoldingTest : public GraphTest {};

TEST_F(ScaleFoldingTest, ConcatWhoseProducersShareItsScaleIsLeftAlone)
{
    input("in", {1, 3, 8, 8});
    // a and b already write the concat's 0.25 scale.
    conv("a", {"in"}, {1, 4, 8, 8}, {0.25f});
    conv("b", {"in"}, {1, 4, 8, 8}, {0.25f});
    // A ReLU with no scale given is also among the producers.
    add("relu", "ReLU", {"in"}, {1, 3, 8, 8});
    concat("cat", {"a", "b", "relu"}, {1, 11, 8, 8}, {0.25f});
    build();
    ConcatScaleFoldingFilter filter;
    EXPECT_FALSE(filter.needsFilter(*node("cat")));
}

TEST_F(ScaleFoldingTest, ConvolutionTakesTheConcatScaleList)
{
    input("in", {1, 3, 8, 8});
    conv("a", {"in"}, {1, 4, 8, 8}, {0.5f});
    conv("b", {"in"}, {1, 4, 8, 8}, {0.25f});
    // The concat carries two scales; a's 0.5 differs from the first.
    concat("cat", {"a", "b"}, {1, 8, 8, 8}, {0.25f, 0.75f});
    build();
    std::size_t const storedBefore = graph->storedNodeCount();
    LogCapture log;
    ConcatScaleFoldingFilter().run(graph);
    // a takes the whole concat scale list.
    EXPECT_EQ(attrOf<ConvAttr>(node("a")).outputScales, (std::vector<float>{0.25f, 0.75f}));
    // b already writes the concat's quantisation (the first entry counts).
    EXPECT_EQ(attrOf<ConvAttr>(node("b")).outputScales, (std::vector<float>{0.25f}));
    // Folding into producers adds no node, so levels need no reassignment.
    EXPECT_EQ(graph->storedNodeCount(), storedBefore);
    EXPECT_THAT(names(node("cat")->prev()), ElementsAre("a", "b"));
    EXPECT_TRUE(log.contains("\033[1;33mLAYER(Concat/cat)\033[0m will update the scale value of predecessors"));
    EXPECT_FALSE(log.contains("Re-assign level"));
}

// A convolution whose own range holds the concatenation's takes scale and
// zero point; one with a narrower range would lose its clamp, so it keeps
// its quantisation behind a requantising convolution.
TEST_F(ScaleFoldingTest, ConvolutionTakesTheConcatZeroPointWhereItsRangeAllows)
{
    input("in", {1, 3, 8, 8});
    // quantise takes the input scale and zero point, then the output ones. The range is scale ×
    // (code − zero point) over codes 0 to 255: 1.0 × (0 − 130) up to 1.0 × (255 − 130).
    quantise(*conv("wide", {"in"}, {1, 4, 8, 8}), 0.5f, 128, 1.0f, 130);   // -130 .. 125
    quantise(*conv("narrow", {"in"}, {1, 4, 8, 8}), 0.5f, 128, 0.5f, 10);  // -5 .. 122.5
    auto cat = concat("cat", {"wide", "narrow"}, {1, 8, 8, 8}, {0.5f});   // -64 .. 63.5
    dynamic_cast<ConcatAttr&>(*cat->getAttr()).output.zeroPoints = {128};
    build();
    ASSERT_TRUE(ConcatScaleFoldingFilter().needsFilter(*node("cat")));
    ConcatScaleFoldingFilter().run(graph);
    // wide's range of -130 to 125 holds cat's -64 to 63.5, so it takes 0.5 and 128.
    EXPECT_EQ(attrOf<ConvAttr>(node("wide")).outputScales, (std::vector<float>{0.5f}));
    EXPECT_EQ(attrOf<ConvAttr>(node("wide")).outputZeroPoints, (std::vector<unsigned int>{128}));
    // narrow's lowest value, -5, lies above -64, so it keeps 0.5 and 10 even though its scale
    // already matches.
    EXPECT_EQ(attrOf<ConvAttr>(node("narrow")).outputScales, (std::vector<float>{0.5f}));
    EXPECT_EQ(attrOf<ConvAttr>(node("narrow")).outputZeroPoints, (std::vector<unsigned int>{10}));
    EXPECT_THAT(names(node("cat")->prev()), ElementsAre("wide", "ScaleConv_narrow"));
}

// A network input cannot rescale, and a convolution read elsewhere too must
// keep its quantisation there: each gets its own requantising convolution.
TEST_F(ScaleFoldingTest, ProducersThatCannotTakeTheConcatQuantisationGetARequantisingConvolution)
{
    // x is a network input, and c also feeds side.
    quantise(*input("x", {1, 2, 4, 4}), 0.5f, 100, 0.5f, 100);
    quantise(*conv("c", {"x"}, {1, 3, 4, 4}), 0.5f, 100, 0.25f, 7);
    conv("side", {"c"}, {1, 1, 4, 4});
    auto cat = concat("cat", {"x", "c"}, {1, 5, 4, 4}, {0.5f});
    dynamic_cast<ConcatAttr&>(*cat->getAttr()).output.zeroPoints = {128};
    build();
    ConcatScaleFoldingFilter().run(graph);

    NNGraphNode* catNode = node("cat");
    // Each producer is replaced at its own position.
    EXPECT_THAT(names(catNode->prev()), ElementsAre("ScaleConv_x", "ScaleConv_c"));
    EXPECT_EQ(catNode->attr().layer()->getInputs(), (Names{"ScaleConv_x", "ScaleConv_c"}));
    // side still reads c directly.
    EXPECT_THAT(names(node("c")->next()), UnorderedElementsAre("ScaleConv_c", "side"));
    EXPECT_EQ(attrOf<ConvAttr>(node("c")).outputScales, (std::vector<float>{0.25f}));
    EXPECT_EQ(attrOf<ConvAttr>(node("c")).outputZeroPoints, (std::vector<unsigned int>{7}));

    // Holds the position among cat's inputs, the producer's output quantisation that the
    // requantising convolution reads, and its channel count.
    struct Expect {
        std::size_t position;
        float inScale;
        unsigned inZero;
        int channels;
    };
    for (Expect const& e : {Expect{0, 0.5f, 100, 2}, Expect{1, 0.25f, 7, 3}}) {
        NNGraphNode* sc = catNode->prev()[e.position];
        SCOPED_TRACE(sc->graphName());
        ASSERT_EQ(sc->attr().type(), LT_Convolution);
        ConvAttr const& w = attrOf<ConvAttr>(sc);
        EXPECT_EQ(w.inputScales, (std::vector<float>{e.inScale}));
        EXPECT_EQ(w.inputZeroPoints, (std::vector<unsigned int>{e.inZero}));
        EXPECT_EQ(w.outputScales, (std::vector<float>{0.5f}));
        EXPECT_EQ(w.outputZeroPoints, (std::vector<unsigned int>{128}));
        // The channel count copies the producer's: 2 for x, 3 for c.
        EXPECT_EQ(w.outputChannels, e.channels);
        // Identity weights, held as their diagonal.
        ASSERT_NE(w.weights, nullptr);
        EXPECT_TRUE(w.diagonalWeights);
        EXPECT_EQ(*w.weights, std::vector<unsigned char>(static_cast<std::size_t>(e.channels), 1));
        EXPECT_EQ(sc->attr().getOutputShape(0), (Shape{1, e.channels, 4, 4}));
    }
    // Folding again finds nothing left to do.
    EXPECT_FALSE(ConcatScaleFoldingFilter().needsFilter(*catNode));
}

TEST_F(ScaleFoldingTest, ConcatReadingOneBlobTwiceIsReported)
{
    quantise(*input("x", {1, 2, 4, 4}), 0.5f, 100, 0.5f, 100);
    // The concatenation lists x twice.
    quantise(*concat("cat", {"x", "x"}, {1, 4, 4, 4}), 0.5f, 128, 0.5f, 128);
    build();
    try {
        ConcatScaleFoldingFilter().run(graph);
        // Reached only if run returns instead of throwing.
        FAIL() << "expected a runtime_error";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("'cat' reads blob 'x' more than once"));
    }
}

class ScaleConvTest : public GraphTest {
protected:
    // in -> {a, p (max pool), b} -> cat
    void buildPoolIntoConcat(float poolInputScale, float poolOutputScale = 0.125f)
    {
        input("in", {1, 8, 8, 8});
        conv("a", {"in"}, {1, 4, 4, 4}, {0.25f});
        auto p = pool("p", {"in"}, {1, 8, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2});
        auto& pa = dynamic_cast<PoolAttr&>(*p->getAttr());
        pa.poolType = "MaxPool";
        pa.inputScales = {poolInputScale};
        pa.outputScales = {poolOutputScale};
        // The zero point 3 differs from cat's, which has none.
        pa.outputZeroPoints = {3};
        conv("b", {"in"}, {1, 4, 4, 4}, {0.25f});
        // p is the middle of three inputs, so its replacement must keep slot 1.
        concat("cat", {"a", "p", "b"}, {1, 16, 4, 4}, {0.25f});
        build();
    }
};

TEST_F(ScaleConvTest, PoolingProducerGetsARequantisingConvolution)
{
    buildPoolIntoConcat(0.125f);
    LogCapture log;
    ConcatScaleFoldingFilter().run(graph);

    NNGraphNode* cat = node("cat");
    ASSERT_EQ(cat->prev().size(), 3u);
    // Position 1 among cat's producers, where p stood.
    NNGraphNode* sc = cat->prev()[1];
    EXPECT_EQ(sc->graphName(), "ScaleConv_p");
    EXPECT_EQ(sc->attr().type(), LT_Convolution);
    EXPECT_THAT(names(cat->prev()), ElementsAre("a", "ScaleConv_p", "b"));
    EXPECT_THAT(names(node("p")->next()), ElementsAre("ScaleConv_p"));
    EXPECT_THAT(names(sc->prev()), ElementsAre("p"));
    EXPECT_THAT(names(sc->next()), ElementsAre("cat"));
    // The new node sits one level below p and one above cat, in p's column.
    EXPECT_EQ(sc->level(), node("p")->level() + 1);
    EXPECT_EQ(cat->level(), sc->level() + 1);
    EXPECT_EQ(sc->column(), node("p")->column());

    // The concat layer reads the requantised blob at the pooling's position.
    auto const& catLayer = *cat->attr().layer();
    EXPECT_EQ(catLayer.getInputs(), (Names{"a", "ScaleConv_p", "b"}));
    // The shape at slot 1 is p's output shape, which a 1x1 convolution leaves unchanged.
    EXPECT_EQ(cat->attr().getInputShape(1), (Shape{1, 8, 4, 4}));

    ConvAttr const& w = attrOf<ConvAttr>(sc);
    EXPECT_EQ(w.kernelSize, (Shape{1, 1}));
    EXPECT_EQ(w.inputChannels, 8);
    EXPECT_EQ(w.outputChannels, 8);
    EXPECT_EQ(w.group, 1);
    EXPECT_EQ(w.opName, "Conv2D");
    EXPECT_EQ(w.padType, "VALID");
    // The kernel blob is named after the producer.
    EXPECT_EQ(w.kernelBlob, "kernel_p");
    EXPECT_EQ(w.inputScales, (std::vector<float>{0.125f}));
    EXPECT_EQ(w.inputZeroPoints, (std::vector<unsigned int>{3}));
    // A weight scale of 1 and a zero point of 0 make the diagonal of 1s an identity.
    EXPECT_EQ(w.weightScales, (std::vector<float>{1.0f}));
    EXPECT_EQ(w.weightZeroPoints, (std::vector<unsigned int>{0}));
    EXPECT_EQ(w.outputScales, (std::vector<float>{0.25f}));
    // The concatenation carries no zero point: it is 0.
    EXPECT_EQ(w.outputZeroPoints, (std::vector<unsigned int>{0}));
    // Every constant the convolution needs: identity weights (held as their
    // diagonal; every other weight is the zero point 0), zero biases.
    ASSERT_NE(w.weights, nullptr);
    EXPECT_TRUE(w.diagonalWeights);
    EXPECT_EQ(*w.weights, std::vector<unsigned char>(8, 1));
    EXPECT_TRUE(w.hasBias());
    ASSERT_NE(w.biases, nullptr);
    EXPECT_EQ(*w.biases, std::vector<int32_t>(8, 0));
    EXPECT_EQ(sc->attr().getOutputShape(0), (Shape{1, 8, 4, 4}));

    EXPECT_TRUE(log.contains("Added Scale Conv input shape : 1 8 4 4"));
    EXPECT_TRUE(log.contains("Re-assign level of nodes because new layer is added by scale conv layer"));
}

TEST_F(ScaleConvTest, ScaleRatioOutsideWhatTheSlopeHoldsIsReportedNotAborted)
{
    // 100 / 0.25 = 400: above the largest multiplier a slope holds.
    buildPoolIntoConcat(100.0f, 100.0f);
    // Counted to show that the failure comes before any node is stored.
    std::size_t const storedBefore = graph->storedNodeCount();
    try {
        ConcatScaleFoldingFilter().run(graph);
        FAIL() << "expected a runtime_error";
    } catch (std::runtime_error const& e) {
        std::string const what = e.what();
        // The message names both layers and both scales.
        EXPECT_THAT(what, HasSubstr("'p'"));
        EXPECT_THAT(what, HasSubstr("'cat'"));
        EXPECT_THAT(what, HasSubstr("100"));
        EXPECT_THAT(what, HasSubstr("0.25"));
    }
    // Nothing was changed before the report.
    EXPECT_EQ(graph->storedNodeCount(), storedBefore);
    EXPECT_THAT(names(node("cat")->prev()), ElementsAre("a", "p", "b"));
}

} // namespace
} // namespace graph_test
