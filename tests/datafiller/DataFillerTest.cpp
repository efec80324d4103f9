// The data filler's buffers: own feature maps, concatenation bases and their
// channel slices (nested, partial), aliasing reshapes, vector bases, and the
// positions it cannot handle.
#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>

#include "GraphTest.h"
#include "NNGraphFilter.h"
#include "NNGraphNodeDataFiller.h"

namespace graph_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A channel slice copied out of the graph: the base it lives in, its first channel and its channel
// count. It is all null and zeros when the data node was not a slice.
struct Slice {
    std::shared_ptr<NNGraphFeatureNode> base;
    uint32_t offset;
    uint32_t length;
};

// Builds graphs through GraphTest's helpers and reads back the data nodes that the filler attaches
// to each layer node. Tests compare those nodes by pointer identity, so "shares a buffer" means
// the very same object.
class DataFillerTest : public GraphTest {
protected:
    // Runs the data filler over the execution order, as the driver does.
    void fill()
    {
        // The linearized order is kept in `order` and handed to the chain by pointer. The chain
        // runs a single NNGraphNodeDataFiller over that list.
        order = graph->linearize();
        NNGraphNodeFillerChain().add<NNGraphNodeDataFiller>(std::string("NO_FORMAT")).run(order);
    }

    std::vector<std::shared_ptr<NNGraphDataNode>> const& outs(std::string const& name)
    {
        // The result is a reference into the node's attributes, so each test sees the filler's own
        // data node objects and not copies.
        return node(name)->attr().outDataNodes();
    }
    std::vector<std::shared_ptr<NNGraphDataNode>> const& ins(std::string const& name)
    {
        return node(name)->attr().inDataNodes();
    }

    // EXPECT_NE records a failure but does not stop the test. The empty Slice lets the caller's
    // later checks fail on their own instead of crashing.
    static Slice slice(std::shared_ptr<NNGraphDataNode> const& data)
    {
        auto s = std::dynamic_pointer_cast<NNGraphChannelSlicedFeatureNode>(data);
        EXPECT_NE(s, nullptr) << "not a channel slice";
        return s ? Slice{s->base(), s->offset(), s->length()} : Slice{nullptr, 0, 0};
    }
    static NN::Feature::Shape shapeOf(std::shared_ptr<NNGraphDataNode> const& data)
    {
        // Only whole feature maps pass; a channel slice is meant to fail this cast. On failure the
        // default shape is returned.
        auto f = std::dynamic_pointer_cast<NNGraphFeatureNode>(data);
        EXPECT_NE(f, nullptr) << "not a whole feature map";
        return f ? f->shape() : NN::Feature::Shape();
    }
    // The concatenation's base: its one output.
    std::shared_ptr<NNGraphFeatureNode> baseOf(std::string const& concatName)
    {
        // at(0) throws when the concatenation got no output, so the size check above reports the
        // count before that happens.
        EXPECT_EQ(outs(concatName).size(), 1u);
        return std::dynamic_pointer_cast<NNGraphFeatureNode>(outs(concatName).at(0));
    }

    std::shared_ptr<VectorNodes_t> order;
};

// The input comes first in cat's list, so its slice starts at channel 0 and spans its 3 channels.
// The convolution's 5 channels would follow at 3 to 8. The network input still gets a whole
// 1x3x8x8 map as its own input buffer.
TEST_F(DataFillerTest, NetworkInputFeedingAConcatGetsItsOwnInputAndASlice)
{
    input("in", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 5, 8, 8});
    concat("cat", {"in", "c"}, {1, 8, 8, 8});
    build();
    fill();
    ASSERT_EQ(ins("in").size(), 1u);
    EXPECT_EQ(shapeOf(ins("in")[0]), NN::Feature::Shape(1, 3, 8, 8));
    ASSERT_EQ(outs("in").size(), 1u);
    Slice const s = slice(outs("in")[0]);
    EXPECT_EQ(s.base, baseOf("cat"));
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 3u);
    // The convolution reads the input's slice, since the input also feeds it.
    EXPECT_EQ(ins("c").at(0), outs("in")[0]);
}

// The offsets accumulate in concat input order: a takes channels 0 to 16, and b starts at 16 with
// 8 channels, filling 24.
TEST_F(DataFillerTest, TwoConvolutionsWriteSlicesOfOneBase)
{
    input("in", {1, 3, 8, 8});
    conv("a", {"in"}, {1, 16, 8, 8});
    conv("b", {"in"}, {1, 8, 8, 8});
    concat("cat", {"a", "b"}, {1, 24, 8, 8});
    conv("after", {"cat"}, {1, 4, 8, 8});
    build();
    fill();
    auto const base = baseOf("cat");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->shape(), NN::Feature::Shape(1, 24, 8, 8));
    Slice const a = slice(outs("a").at(0));
    Slice const b = slice(outs("b").at(0));
    EXPECT_EQ(a.base, base);
    EXPECT_EQ(b.base, base);
    EXPECT_EQ(std::make_pair(a.offset, a.length), std::make_pair(0u, 16u));
    EXPECT_EQ(std::make_pair(b.offset, b.length), std::make_pair(16u, 8u));
    // The input fans out, so both read its one buffer.
    EXPECT_EQ(ins("a").at(0), outs("in").at(0));
    EXPECT_EQ(ins("b").at(0), outs("in").at(0));
    EXPECT_EQ(shapeOf(outs("in").at(0)), NN::Feature::Shape(1, 3, 8, 8));
    // The concat reads its producers' slices and the consumer reads the base.
    EXPECT_THAT(ins("cat"), ElementsAre(outs("a")[0], outs("b")[0]));
    EXPECT_EQ(ins("after").at(0), base);
    EXPECT_EQ(shapeOf(outs("after").at(0)), NN::Feature::Shape(1, 4, 8, 8));
}

// Worked offsets: a1 is 0 (16 channels), a2 is 0+16 = 16 (8 channels), and c is 16+8 = 24 (32
// channels). That gives 24+32 = 56 channels in the outer base.
TEST_F(DataFillerTest, NestedConcatInputsGetOffsetsInTheOuterBase)
{
    // inner (16 + 8) and a 32-channel layer listed after it feed outer.
    input("in", {1, 3, 8, 8});
    conv("a1", {"in"}, {1, 16, 8, 8});
    conv("a2", {"in"}, {1, 8, 8, 8});
    concat("inner", {"a1", "a2"}, {1, 24, 8, 8});
    conv("c", {"in"}, {1, 32, 8, 8});
    concat("outer", {"inner", "c"}, {1, 56, 8, 8});
    build();
    fill();
    auto const base = baseOf("outer");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->shape().s1, 56u);
    EXPECT_EQ(slice(outs("a1").at(0)).offset, 0u);
    EXPECT_EQ(slice(outs("a2").at(0)).offset, 16u);
    EXPECT_EQ(slice(outs("c").at(0)).offset, 24u);
    EXPECT_EQ(slice(outs("c").at(0)).length, 32u);
    EXPECT_EQ(slice(outs("a1").at(0)).base, base);
    // The inner concat writes nothing of its own; the outer one reads the
    // slices of the inner one's producers in its place, in input order.
    EXPECT_TRUE(outs("inner").empty());
    EXPECT_THAT(ins("inner"), ElementsAre(outs("a1")[0], outs("a2")[0]));
    EXPECT_THAT(ins("outer"), ElementsAre(outs("a1")[0], outs("a2")[0], outs("c")[0]));
}

// Here c is listed first in outer, so it takes 0 to 32 and inner begins at 32. a1 sits at 32 and
// a2 at 32+16 = 48. Because side reads inner directly, inner keeps an output: a 24-channel slice
// over both producers.
TEST_F(DataFillerTest, ConcatFeedingAConcatAndAConvolutionGetsAPartialOutput)
{
    input("in", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 32, 8, 8});
    conv("a1", {"in"}, {1, 16, 8, 8});
    conv("a2", {"in"}, {1, 8, 8, 8});
    concat("inner", {"a1", "a2"}, {1, 24, 8, 8});
    concat("outer", {"c", "inner"}, {1, 56, 8, 8});
    conv("side", {"inner"}, {1, 4, 8, 8});
    build();
    fill();
    auto const base = baseOf("outer");
    ASSERT_EQ(outs("inner").size(), 1u);
    Slice const partial = slice(outs("inner")[0]);
    EXPECT_EQ(partial.base, base);
    EXPECT_EQ(partial.offset, 32u);  // where its first input starts
    EXPECT_EQ(partial.length, 24u);
    EXPECT_EQ(slice(outs("a1").at(0)).offset, 32u);
    EXPECT_EQ(slice(outs("a2").at(0)).offset, 48u);
    EXPECT_EQ(ins("side").at(0), outs("inner")[0]);
    EXPECT_THAT(ins("outer"), ElementsAre(outs("c")[0], outs("inner")[0]));
}

// keep has the same 1x8x4x4 shape as its input, so it reuses the conv's data node. flat turns 4x4
// into 1x1, so it gets a node of its own. d is a convolution, so it is not a reshape at all.
TEST_F(DataFillerTest, SpatiallyPreservingReshapeAliasesItsInput)
{
    input("in", {1, 3, 4, 4});
    conv("c", {"in"}, {1, 8, 4, 4});
    add("keep", "Reshape", {"c"}, {1, 8, 4, 4});
    conv("d", {"keep"}, {1, 8, 4, 4});
    add("flat", "Reshape", {"d"}, {1, 128, 1, 1});
    conv("e", {"flat"}, {1, 2, 1, 1});
    build();
    fill();
    EXPECT_TRUE(NNGraphNodeDataFiller::isSpatialPreservingReshape(*node("keep")));
    EXPECT_FALSE(NNGraphNodeDataFiller::isSpatialPreservingReshape(*node("flat")));
    EXPECT_FALSE(NNGraphNodeDataFiller::isSpatialPreservingReshape(*node("d")));
    EXPECT_EQ(outs("keep").at(0), ins("keep").at(0));
    EXPECT_EQ(outs("keep").at(0), outs("c").at(0));
    EXPECT_NE(outs("flat").at(0), ins("flat").at(0));
    EXPECT_EQ(shapeOf(outs("flat").at(0)), NN::Feature::Shape(1, 128, 1, 1));
}

// d is listed first and takes channels 0 to 4. The reshape r occupies 4 to 12, and since it
// aliases c's output, c itself writes straight into that slot.
TEST_F(DataFillerTest, ReshapeIntoAConcatMakesItsProducerWriteTheSlot)
{
    input("in", {1, 3, 4, 4});
    conv("c", {"in"}, {1, 8, 4, 4});
    add("r", "Reshape", {"c"}, {1, 8, 4, 4});
    conv("d", {"in"}, {1, 4, 4, 4});
    concat("cat", {"d", "r"}, {1, 12, 4, 4});
    build();
    fill();
    Slice const fromConv = slice(outs("c").at(0));
    Slice const fromReshape = slice(outs("r").at(0));
    EXPECT_EQ(fromConv.base, baseOf("cat"));
    EXPECT_EQ(fromConv.offset, 4u);
    EXPECT_EQ(fromReshape.offset, 4u);
    EXPECT_EQ(fromReshape.length, 8u);
}

// The output is 2 channels × 4 = 8. The trailing true in the expected Shape is what distinguishes
// this vector form from a plain feature map.
TEST_F(DataFillerTest, PriorBoxOutputIsAVectorOfFourTimesItsChannels)
{
    input("in", {1, 3, 20, 20});
    add("prior", "PriorBox", {"in"}, {1, 2, 400, 1});
    build();
    fill();
    ASSERT_EQ(outs("prior").size(), 1u);
    EXPECT_EQ(shapeOf(outs("prior")[0]), NN::Feature::Shape(1, 8, 400, 1, true));
}

// The vector base keeps its 8 channels and adds the heights, 400+100 = 500. Per-producer positions
// are then looked up by layer name with getSliceOffset, not through slice nodes.
TEST_F(DataFillerTest, PriorBoxesIntoAConcatShareAVectorBase)
{
    input("in", {1, 3, 20, 20});
    add("p1", "PriorBox", {"in"}, {1, 2, 400, 1});
    add("p2", "PriorBox", {"in"}, {1, 2, 100, 1});
    concat("cat", {"p1", "p2"}, {1, 2, 500, 1});
    build();
    fill();
    auto const base = baseOf("cat");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->shape(), NN::Feature::Shape(1, 8, 500, 1, true));
    // Each PriorBox writes the whole vector base.
    EXPECT_EQ(outs("p1").at(0), base);
    EXPECT_EQ(outs("p2").at(0), base);
    EXPECT_EQ(base->getSliceOffset("p1"), 0u);
    EXPECT_EQ(base->getSliceOffset("p2"), 800u);
}

// A type the filler does not list gets no data nodes and raises no error.
TEST_F(DataFillerTest, UnlistedTypesAreSkipped)
{
    input("in", {1, 3, 4, 4});
    add("soft", "Softmax", {"in"}, {1, 3, 4, 4});
    build();
    fill();
    EXPECT_TRUE(ins("soft").empty());
    EXPECT_TRUE(outs("soft").empty());
}

// The filler is driven node by node instead of through the chain. That way the concat base and its
// offsets already exist when the identity convolution is inserted. x takes 0 to 2 and p takes 2 to
// 8.
TEST_F(DataFillerTest, DummyConvInsertedBeforeAConcatTakesTheSlotOfItsLayer)
{
    input("in", {1, 3, 4, 4});
    conv("p", {"in"}, {1, 6, 4, 4});
    conv("x", {"in"}, {1, 2, 4, 4});
    concat("cat", {"x", "p"}, {1, 8, 4, 4});
    build();
    // The same filler instance serves every run below, including the later run for the dummy.
    NNGraphNodeDataFiller filler("NO_FORMAT");
    for (char const* name : {"in", "x", "p"})
        filler.run(*node(name));
    // An identity convolution spliced in after the base and its offsets exist.
    auto layer = std::make_shared<NNConvLayer>("dummyConv_p", "Convolution", Names{"p"}, Names{"dummyConv_p"},
                                               std::make_shared<ConvAttr>());
    // The shape map is keyed by blob name, so both the input blob "p" and the output blob need an
    // entry.
    layer->getShapeMap()["p"] = {1, 6, 4, 4};
    layer->getShapeMap()["dummyConv_p"] = {1, 6, 4, 4};
    NNGraphNode* dummy = graph->createNode(layer);
    // insertAt places the dummy between p and cat. The dummy must then take over p's slot (offset
    // 2, length 6) and read p's slice as its input.
    node("p")->insertAt(dummy, node("cat"));
    filler.run(*dummy);

    Slice const s = slice(dummy->attr().outDataNodes().at(0));
    EXPECT_EQ(s.base, slice(outs("p").at(0)).base);
    EXPECT_EQ(s.offset, 2u);
    EXPECT_EQ(s.length, 6u);
    EXPECT_EQ(s.base->getSliceOffset("dummyConv_p"), 2u);
    EXPECT_EQ(dummy->attr().inDataNodes().at(0), outs("p").at(0));
}

// Split pools are new nodes in front of the concatenation: each must write
// its own slot, and every channel of the base is written once.
TEST_F(DataFillerTest, TwoSplitPoolsIntoOneConcatWriteTheirOwnSlots)
{
    input("in", {1, 16, 8, 8});
    pool("p1", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8}, {1, 1, 2, 2});
    pool("p2", {"in"}, {1, 16, 1, 1}, {1, 1, 8, 8}, {1, 1, 2, 2});
    concat("cat", {"p1", "p2"}, {1, 32, 1, 1});
    build();
    // The filter adds new nodes after p1 and p2; firstNext() below reaches them. The check is that
    // these new nodes, not the pools, write the base slots 0 to 16 and 16 to 32.
    SplitBigKernelPoolFilter().run(graph);
    fill();
    auto const base = baseOf("cat");
    ASSERT_NE(base, nullptr);
    Slice const s1 = slice(node("p1")->firstNext()->attr().outDataNodes().at(0));
    Slice const s2 = slice(node("p2")->firstNext()->attr().outDataNodes().at(0));
    EXPECT_EQ(s1.base, base);
    EXPECT_EQ(s2.base, base);
    EXPECT_EQ(std::make_pair(s1.offset, s1.length), std::make_pair(0u, 16u));
    EXPECT_EQ(std::make_pair(s2.offset, s2.length), std::make_pair(16u, 16u));
}

// Slots are keyed by producer name: a second producer of one name is
// refused rather than given the first one's slot.
TEST_F(DataFillerTest, TwoProducersOfOneNameIntoAConcatAreRefused)
{
    input("in", {1, 3, 4, 4});
    conv("a", {"in"}, {1, 4, 4, 4});
    conv("b", {"in"}, {1, 4, 4, 4});
    concat("cat", {"a", "b"}, {1, 8, 4, 4});
    build();
    // A node named "a" put in place of b, as a filter adding nodes might.
    auto twin = std::make_shared<NNConvLayer>("a", "Convolution", Names{"in"}, Names{"b"},
                                              node("b")->attr().layer()->getAttr());
    twin->getShapeMap() = node("b")->attr().layer()->getShapeMap();
    NNGraphNode* impostor = graph->createNode(twin);
    NNGraphNode* b = node("b");
    // Edges are stored on both ends, so b is swapped for the impostor in in's next list and in
    // cat's prev list. The impostor then gets its own prev and next set.
    std::replace(node("in")->next().begin(), node("in")->next().end(), b, impostor);
    std::replace(node("cat")->prev().begin(), node("cat")->prev().end(), b, impostor);
    impostor->prev().assign(1, node("in"));
    impostor->next().assign(1, node("cat"));
    // Levels are recomputed so that linearize places the new node in the order.
    graph->reAssignNodeLevels();
    try {
        fill();
        FAIL() << "expected a runtime_error";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("concatenation 'cat': input 'a' appears twice"));
    }
}

// One parameter set: a label that also becomes the test name, a function that builds the graph on
// the fixture, and the expected error text.
struct ErrorCase {
    char const* label;
    void (*make)(GraphTest&);
    char const* message;  // exact text, or the tail after the source line
};

// Reuses DataFillerTest's helpers and adds a parameter, so each ErrorCase gets its own fresh
// graph.
class DataFillerErrorTest : public DataFillerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DataFillerErrorTest, UnsupportedPositionsRaise)
{
    GetParam().make(*this);
    build();
    try {
        fill();
        FAIL() << "expected a runtime_error";
    } catch (std::runtime_error const& e) {
        // The chain names the layer it was filling in front of the filler's text.
        std::string const named = e.what();
        // The message must begin with "layer '". The text after the first "): " must then match
        // the case's message exactly.
        ASSERT_EQ(named.rfind("layer '", 0), 0u) << named;
        std::string const what = named.substr(named.find("): ") + 3);
        EXPECT_EQ(what, GetParam().message);
    }
}

// The name generator turns each case's label into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFillerErrorTest,
    ::testing::Values(
        ErrorCase{"InnerProductIntoConcat",
                  [](GraphTest& t) {
                      t.input("in", {1, 3, 4, 4});
                      t.add("fc", "InnerProduct", {"in"}, {1, 10, 1, 1});
                      t.conv("c", {"in"}, {1, 6, 1, 1});
                      // An InnerProduct whose output feeds a concatenation raises the "[OFM]"
                      // error for InnerProduct.
                      t.concat("cat", {"fc", "c"}, {1, 16, 1, 1});
                  },
                  "[OFM] InnerProduct is not supported yet"},
        ErrorCase{"ProducerOfAnUnhandledMerge",
                  [](GraphTest& t) {
                      t.input("in", {1, 3, 4, 4});
                      t.conv("a", {"in"}, {1, 4, 4, 4});
                      t.conv("b", {"in"}, {1, 4, 4, 4});
                      // Scale takes two producers here. The expected error names Scale, even
                      // though the case label points at the producers a and b.
                      t.add("s", "Scale", {"a", "b"}, {1, 4, 4, 4});
                  },
                  "[OFM] Scale is not supported yet"},
        ErrorCase{"ConcatAlongHeight",
                  [](GraphTest& t) {
                      t.input("in", {1, 3, 4, 4});
                      t.conv("a", {"in"}, {1, 4, 4, 4});
                      t.conv("b", {"in"}, {1, 4, 4, 4});
                      auto cat = t.concat("cat", {"a", "b"}, {1, 4, 8, 4});
                      // The axis is changed on the attribute after concat() has built the layer,
                      // so that the height concat, 4+4 = 8, reaches the filler.
                      dynamic_cast<ConcatAttr&>(*cat->getAttr()).axis = 2;
                  },
                  "concatenation 'cat' along axis 2: only the channel axis (1) is supported"},
        ErrorCase{"ConcatReadingOneBlobTwice",
                  [](GraphTest& t) {
                      t.input("in", {1, 3, 4, 4});
                      t.conv("a", {"in"}, {1, 4, 4, 4});
                      // Listing "a" twice is refused with its own message. This is separate from
                      // two producers sharing one name.
                      t.concat("cat", {"a", "a"}, {1, 8, 4, 4});
                  },
                  "concatenation 'cat' reads blob 'a' more than once; each input must be a blob of its own"},
        ErrorCase{"ConcatWithAFusedActivation",
                  [](GraphTest& t) {
                      t.input("in", {1, 3, 4, 4});
                      t.conv("a", {"in"}, {1, 4, 4, 4});
                      t.conv("b", {"in"}, {1, 4, 4, 4});
                      auto cat = t.concat("cat", {"a", "b"}, {1, 8, 4, 4});
                      // Any nonzero fused activation on the concat triggers the error. This case
                      // uses 1, and the message repeats that value.
                      dynamic_cast<ConcatAttr&>(*cat->getAttr()).fusedActivation = 1;
                  },
                  "concatenation 'cat' has fused activation 1, which nothing applies"},
        ErrorCase{"EltwiseWithoutInputBuffer",
                  [](GraphTest& t) {
                      // With no inputs there is no input buffer to fill, which gives the "[IFM]"
                      // error.
                      t.add("e", "Eltwise", {}, {1, 4, 4, 4});
                  },
                  "[IFM] Eltwise is not supported yet"}),
    [](auto const& info) { return std::string(info.param.label); });

// The chain reads the list's length after every node, so a node that a
// filler appends while the chain runs is filled as well.
class AppendingFiller : public NNGraphNodeFiller {
public:
    // The list is shared with the chain, so pushing onto it during run grows the very list the
    // chain is walking.
    AppendingFiller(std::shared_ptr<VectorNodes_t> list, NNGraphNode* extra) : _list(list), _extra(extra) {}
    void run(NNGraphNode& node) override
    {
        seen.push_back(&node);
        // Only the first call appends anything; _extra is cleared after it, so the list grows by
        // exactly one node.
        if (_extra != nullptr) {
            _list->push_back(_extra);
            _extra = nullptr;
        }
    }
    std::vector<NNGraphNode*> seen;

private:
    std::shared_ptr<VectorNodes_t> _list;
    NNGraphNode* _extra;
};

TEST_F(DataFillerTest, ChainVisitsNodesAppendedDuringItsRun)
{
    input("in", {1, 3, 4, 4});
    conv("c", {"in"}, {1, 4, 4, 4});
    build();
    // The list starts with "in" alone, so "c" can only be reached if the chain notices the node
    // appended on the first call.
    auto list = std::make_shared<VectorNodes_t>(VectorNodes_t{node("in")});
    auto appender = std::make_shared<AppendingFiller>(list, node("c"));
    NNGraphNodeFillerChain chain;
    // Filler order is the order of add. For each node the appender runs first, so "c" is already
    // in the list before the data filler handles "in".
    chain.add(appender).add<NNGraphNodeDataFiller>(std::string("NO_FORMAT"));
    chain.run(list);
    EXPECT_EQ(appender->seen, (std::vector<NNGraphNode*>{node("in"), node("c")}));
    // The data filler also reached "c": its input is the buffer that "in" produced.
    EXPECT_EQ(ins("c").at(0), outs("in").at(0));
}

} // namespace
} // namespace graph_test
