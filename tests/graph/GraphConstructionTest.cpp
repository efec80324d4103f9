/*
 * Tests how NNGraph is built from NetBuilder layers: producers link to consumers by blob name,
 * levels are the longest path from the root, columns come from a layout walk, and the graph offers
 * lookups, a linearized order, logs and node creation. Each test builds a small network, calls
 * buildGraph and finds nodes by layer name with nodeNamed, while names() turns node lists into
 * names for ElementsAre. Node ids follow the order layers were added, starting at 1, under a root
 * named ROOT at level 0. The last test checks that very deep networks build and walk without
 * recursion depth trouble.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "GraphFixture.h"
#include "LogCapture.h"

using namespace QELM;
using namespace QELM::testing;
using ::testing::ElementsAre;

// A lone input hangs under the root with id 1, level 1 and column 1, so the graph's deepest level
// is 1.
TEST(GraphConstruction, SingleLayerHangsUnderRoot)
{
    NetBuilder b;
    b.add("in", "Input", {});
    auto g = b.buildGraph();

    ASSERT_EQ(g->root().next().size(), 1u);
    NNGraphNode* in = g->root().next()[0];
    EXPECT_EQ(in->id(), 1u);
    EXPECT_EQ(in->level(), 1);
    EXPECT_EQ(in->column(), 1);
    EXPECT_EQ(g->maxLevel(), 1);
    EXPECT_EQ(g->root().graphName(), "ROOT");
    EXPECT_EQ(g->root().level(), 0);
    EXPECT_THAT(names(*g->linearize()), ElementsAre("in"));
}

// The builder's chain: every layer reads the previous one, and each node
// answers the shapes of its layer's blobs in N,C,H,W.
TEST(GraphConstruction, ChainLinksEachLayerToTheNextWithItsShapes)
{
    NetBuilder b;
    // The 3-channel 8x8 input goes through a 4-output convolution with kernel 3 that keeps 8x8, a
    // ReLU that keeps the shape, and a max pool of 2 that halves it to 4x4.
    b.chain("in", {1, 3, 8, 8}).conv("conv", 4, 3).relu("relu").maxPool("pool", 2);
    auto g = b.buildGraph();

    EXPECT_THAT(names(*g->linearize()), ElementsAre("in", "conv", "relu", "pool"));
    EXPECT_THAT(names(nodeNamed(*g, "conv")->next()), ElementsAre("relu"));
    EXPECT_THAT(names(nodeNamed(*g, "pool")->prev()), ElementsAre("relu"));
    // Level equals chain position: in 1, conv 2, relu 3, pool 4.
    EXPECT_EQ(nodeNamed(*g, "pool")->level(), 4);
    auto const& conv = nodeNamed(*g, "conv")->attr();
    EXPECT_EQ(conv.getInputShape(0), (std::vector<int>{1, 3, 8, 8}));
    EXPECT_EQ(conv.getOutputShape(0), (std::vector<int>{1, 4, 8, 8}));
    EXPECT_EQ(nodeNamed(*g, "relu")->attr().getOutputShape(0), (std::vector<int>{1, 4, 8, 8}));
    EXPECT_EQ(nodeNamed(*g, "pool")->attr().getOutputShape(0), (std::vector<int>{1, 4, 4, 4}));
    auto const& pool = test_support::attrOf<PoolAttr>(b.layer("pool"));
    // The pool window is stored in N,C,H,W as {1,1,2,2}.
    EXPECT_EQ(pool.kernel, (std::vector<int>{1, 1, 2, 2}));
    EXPECT_EQ(pool.poolType, "MaxPool");
    EXPECT_EQ(test_support::attrOf<ConvAttr>(b.layer("conv")).kernelSize, (std::vector<int>{3, 3}));
}

// The other layer kinds of the builder carry the parameters the graph reads:
// a depthwise convolution's groups, an eltwise operation, a reshape's
// extents and a fully connected layer's output count.
TEST(GraphConstruction, BuiltLayerKindsCarryTheirParametersIntoTheGraph)
{
    NetBuilder b;
    b.input("in", {1, 8, 4, 4});
    // A depthwise layer over 8 channels gets group 8 and a 3x3 kernel.
    b.depthwise("dw", {"in"}, {1, 8, 4, 4});
    b.eltwise("sum", {"in", "dw"});
    b.reshape("flat", {"sum"}, {1, 128});
    b.innerProduct("fc", {"flat"}, 10);
    auto g = b.buildGraph();

    EXPECT_THAT(names(*g->linearize()), ElementsAre("in", "dw", "sum", "flat", "fc"));
    EXPECT_THAT(names(nodeNamed(*g, "sum")->prev()), ElementsAre("in", "dw"));
    auto const& dw = test_support::attrOf<ConvAttr>(b.layer("dw"));
    EXPECT_EQ(dw.group, 8);
    EXPECT_EQ(dw.kernelSize, (std::vector<int>{3, 3}));
    EXPECT_EQ(test_support::attrOf<EltwiseAttr>(b.layer("sum")).operation, "Add");
    EXPECT_EQ(nodeNamed(*g, "sum")->attr().getOutputShape(0), (std::vector<int>{1, 8, 4, 4}));
    // A two-extent reshape {1,128} is padded to N=1, C=128, H=1, W=1.
    EXPECT_EQ(nodeNamed(*g, "flat")->attr().getOutputShape(0), (std::vector<int>{1, 128, 1, 1}));  // read as N,C,H,W
    EXPECT_EQ(test_support::attrOf<InnerProductAttr>(b.layer("fc")).outputCount, 10);
    // The fully connected layer's input shape is the reshape's output.
    EXPECT_EQ(nodeNamed(*g, "fc")->attr().getInputShape(0), (std::vector<int>{1, 128, 1, 1}));
}

TEST(GraphConstruction, SameProducerTwiceGivesTwoLinks)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("sum", "Eltwise", {"in", "in"});
    auto g = b.buildGraph();

    NNGraphNode* in = nodeNamed(*g, "in");
    NNGraphNode* sum = nodeNamed(*g, "sum");
    // Reading "in" twice makes two links in each direction, which is enough for sum to count as a
    // merge node.
    EXPECT_THAT(in->next(), ElementsAre(sum, sum));
    EXPECT_THAT(sum->prev(), ElementsAre(in, in));
    EXPECT_TRUE(sum->isMergeNode());
    // Both links come from level 1, so sum is level 2.
    EXPECT_EQ(sum->level(), 2);
}

TEST(GraphConstruction, InPlaceLayerBecomesProducerOfLaterReaders)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.addNamed("conv", "Convolution", {"in"}, {"c"}, std::make_shared<ConvAttr>());
    b.addNamed("relu", "ReLU", {"c"}, {"c"});
    b.add("pool", "Pooling", {"c"}, {}, std::make_shared<PoolAttr>());
    b.add("out", "Softmax", {"c"});
    auto g = b.buildGraph();

    NNGraphNode* conv = nodeNamed(*g, "conv");
    NNGraphNode* relu = nodeNamed(*g, "relu");
    // relu reads and writes "c" in place, so conv's only consumer is relu, and later readers of
    // "c" link to relu rather than to conv.
    EXPECT_THAT(names(conv->next()), ElementsAre("relu"));
    EXPECT_THAT(names(relu->next()), ElementsAre("pool", "out"));
    EXPECT_THAT(names(nodeNamed(*g, "pool")->prev()), ElementsAre("relu"));
}

TEST(GraphConstruction, LayerReadingItsOwnOutputNameLinksToTheEarlierProducer)
{
    // Inputs "a" and "x" with output "x": the second input must come from
    // the earlier "x", never from the layer itself.
    NetBuilder b;
    b.add("a", "Input", {});
    b.add("x", "Input", {});
    b.addNamed("mix", "Eltwise", {"a", "x"}, {"x"});
    auto g = b.buildGraph();

    NNGraphNode* mix = nodeNamed(*g, "mix");
    EXPECT_THAT(names(mix->prev()), ElementsAre("a", "x"));
    // Both producers are level-1 inputs, so mix sits at level 2, which also shows it did not link
    // to itself.
    EXPECT_EQ(mix->level(), 2);
}

TEST(GraphConstruction, LevelIsLongestPathEvenWhenShortPathIsWalkedFirst)
{
    // in -> cat directly and through a -> b; breadth-first reaches cat from
    // in before b has a level.
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("a", "ReLU", {"in"});
    b.add("bb", "ReLU", {"a"});
    b.add("cat", "Concat", {"in", "bb"});
    auto g = b.buildGraph();

    EXPECT_EQ(nodeNamed(*g, "in")->level(), 1);
    EXPECT_EQ(nodeNamed(*g, "a")->level(), 2);
    EXPECT_EQ(nodeNamed(*g, "bb")->level(), 3);
    // cat gets 1 more than its deepest producer bb (3), not 1 more than in (1).
    EXPECT_EQ(nodeNamed(*g, "cat")->level(), 4);
    EXPECT_EQ(g->maxLevel(), 4);
}

TEST(GraphConstruction, ColumnsOnChainSplitAndMerge)
{
    {
        NetBuilder b;
        b.add("a", "Input", {});
        b.add("b", "ReLU", {"a"});
        b.add("c", "ReLU", {"b"});
        auto g = b.buildGraph();
        // A single chain stays in column 1 throughout.
        for (auto name : {"a", "b", "c"})
            EXPECT_EQ(nodeNamed(*g, name)->column(), 1) << name;
    }
    {
        // Two consumers that never merge: the second chain gets column 2.
        NetBuilder b;
        b.add("in", "Input", {});
        b.add("l1", "ReLU", {"in"});
        b.add("l2", "ReLU", {"l1"});
        b.add("r1", "ReLU", {"in"});
        b.add("r2", "ReLU", {"r1"});
        auto g = b.buildGraph();
        EXPECT_EQ(nodeNamed(*g, "in")->column(), 1);
        EXPECT_EQ(nodeNamed(*g, "l1")->column(), 1);
        EXPECT_EQ(nodeNamed(*g, "l2")->column(), 1);
        EXPECT_EQ(nodeNamed(*g, "r1")->column(), 2);
        EXPECT_EQ(nodeNamed(*g, "r2")->column(), 2);
    }
    {
        // Split and merge: the short branch sits right of the long one, the
        // merge continues the first chain.
        NetBuilder b;
        b.add("in", "Input", {});
        b.add("a1", "ReLU", {"in"});
        b.add("a2", "ReLU", {"a1"});
        b.add("bb", "ReLU", {"in"});
        b.add("cat", "Concat", {"a2", "bb"});
        b.add("tail", "ReLU", {"cat"});
        auto g = b.buildGraph();
        EXPECT_EQ(nodeNamed(*g, "a2")->column(), 1);
        EXPECT_EQ(nodeNamed(*g, "cat")->column(), 1);
        EXPECT_EQ(nodeNamed(*g, "tail")->column(), 1);
        // The short branch bb is the only node off column 1.
        EXPECT_EQ(nodeNamed(*g, "bb")->column(), 2);
    }
}

TEST(GraphConstruction, ReassignedColumnsReplaceStaleOnes)
{
    // Columns are written by the layout walk alone: every node it reaches
    // gets its column again, whatever it held before.
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("a1", "ReLU", {"in"});
    b.add("a2", "ReLU", {"a1"});
    b.add("bb", "ReLU", {"in"});
    b.add("cc", "ReLU", {"in"});
    b.add("cat", "Concat", {"a2", "bb", "cc"});
    b.add("tail", "ReLU", {"cat"});
    auto g = b.buildGraph();
    std::map<std::string, int> fresh;
    for (auto name : {"in", "a1", "a2", "bb", "cc", "cat", "tail"}) {
        fresh[name] = nodeNamed(*g, name)->column();
        // Overwriting every column with 99 shows the walk rewrites each node instead of keeping
        // what it finds.
        nodeNamed(*g, name)->setColumn(99);
    }
    // The two short branches take columns 2 and 3 in the order cat lists them.
    EXPECT_EQ(fresh["bb"], 2);
    EXPECT_EQ(fresh["cc"], 3);
    g->assignNodeColumn();
    for (auto const& [name, column] : fresh)
        EXPECT_EQ(nodeNamed(*g, name)->column(), column) << name;
}

TEST(GraphConstruction, LookupsByIdAndLevel)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("l", "ReLU", {"in"});
    b.add("r", "ReLU", {"in"});
    b.add("cat", "Concat", {"l", "r"});
    auto g = b.buildGraph();

    // Ids run 1 to 4 in the order layers were added; id 0 and the value nextId() reports match no
    // node.
    EXPECT_EQ(g->findById(0), nullptr);
    EXPECT_EQ(g->findById(g->nextId()), nullptr);
    EXPECT_EQ(g->findById(3)->graphName(), "r");
    // A level outside 1..maxLevel gives an empty list, not null.
    EXPECT_TRUE(g->findByLevel(0)->empty());
    EXPECT_TRUE(g->findByLevel(g->maxLevel() + 1)->empty());
    EXPECT_THAT(names(*g->findByLevel(2)), ElementsAre("l", "r"));

    NNGraphNode* cat = nodeNamed(*g, "cat");
    // These lookups search only the direct neighbours: cat's producers are l (id 2) and r (id 3),
    // so in's id 1 is not found.
    EXPECT_EQ(NNGraph::findPrevById(*cat, 3)->graphName(), "r");
    EXPECT_EQ(NNGraph::findPrevById(*cat, 1), nullptr);
    EXPECT_EQ(NNGraph::findNextById(*nodeNamed(*g, "in"), 2)->graphName(), "l");
}

TEST(GraphConstruction, LinearizeListsLastInputsBranchFirst)
{
    NetBuilder b;
    b.add("in1", "Input", {});
    b.add("in2", "Input", {});
    b.add("a", "ReLU", {"in1"});
    b.add("bb", "ReLU", {"in2"});
    auto g = b.buildGraph();
    // With two inputs, the last input's branch is listed whole before the first's.
    EXPECT_THAT(names(*g->linearize()), ElementsAre("in2", "bb", "in1", "a"));
}

TEST(GraphConstruction, LinearizeIsTopologicalAcrossMerges)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("l", "ReLU", {"in"});
    b.add("r1", "ReLU", {"in"});
    b.add("r2", "ReLU", {"r1"});
    b.add("cat", "Concat", {"l", "r2"});
    auto g = b.buildGraph();
    // The right branch r1, r2 is listed before l, and cat only after both of its producers.
    EXPECT_THAT(names(*g->linearize()), ElementsAre("in", "r1", "r2", "l", "cat"));
}

TEST(GraphConstruction, LevelLogsOnePairOfRecordsPerNode)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("a", "ReLU", {"in"});
    LogCapture logs;
    auto g = b.buildGraph();
    auto lines = logs.lines();
    // The first line counts the layers; after the level heading each node, ROOT included, logs its
    // name line and then its level line.
    auto at = std::find(lines.begin(), lines.end(), "Assign level of graph nodes");
    ASSERT_NE(at, lines.end());
    EXPECT_THAT(std::vector<std::string>(at + 1, at + 7),
                ElementsAre(" Node Level of ROOT", " is 0", " Node Level of in", " is 1", " Node Level of a", " is 2"));
    EXPECT_EQ(lines.front(), "[NNGraph] # of layers: 2");
}

TEST(GraphConstruction, CreatedNodesAreOwnedByTheGraphAndNumberedAfterTheCounter)
{
    NetBuilder b;
    b.add("in", "Input", {});
    auto g = b.buildGraph();
    // After building one layer nextId() is 2; createNode numbers the new node 3 and nextId() then
    // reports 3.
    EXPECT_EQ(g->nextId(), 2u);
    auto layer = std::make_shared<NNLayer>("extra", "ReLU", std::vector<std::string>{"in"},
                                           std::vector<std::string>{"extra"}, std::make_shared<BasicAttr>());
    NNGraphNode* extra = g->createNode(layer);
    EXPECT_EQ(extra->id(), 3u);
    EXPECT_EQ(g->nextId(), 3u);
    EXPECT_EQ(extra->attr().type(), LT_ReLU);
    // extra goes after in, and reAssignNodeLevels is what gives it level 2.
    nodeNamed(*g, "in")->insertAt(extra, nullptr);
    g->reAssignNodeLevels();
    EXPECT_EQ(extra->level(), 2);
    // createNode stores the node in the graph's own store, which now counts 2.
    EXPECT_EQ(g->storedNodeCount(), 2u);
}

TEST(GraphConstruction, ProducerTheRootDoesNotReachKeepsItsLevelOrGetsOne)
{
    // `side` feeds `a` but hangs under nothing: its kept level counts, and
    // one it lacks (-1) is assigned from its own producers.
    struct Case {
        int sideLevel;
        int expectedA;
    };
    // Side level 5 gives a = 5 + 1 = 6; side level -1 is reassigned to 0, since side has no
    // producers, and a takes 1 + max(in 1, side 0) = 2.
    for (Case const c : {Case{5, 6}, Case{-1, 2}}) {
        NetBuilder b;
        b.add("in", "Input", {});
        b.add("a", "ReLU", {"in"});
        auto g = b.buildGraph();
        auto layer = std::make_shared<NNLayer>("side", "ReLU", std::vector<std::string>{},
                                               std::vector<std::string>{"side"}, std::make_shared<BasicAttr>());
        NNGraphNode* side = g->createNode(layer);
        side->setLevel(c.sideLevel);
        NNGraphNode* a = nodeNamed(*g, "a");
        a->prev().push_back(side);
        g->reAssignNodeLevels();
        EXPECT_EQ(a->level(), c.expectedA) << c.sideLevel;
        EXPECT_EQ(side->level(), c.sideLevel == -1 ? 0 : c.sideLevel);
        EXPECT_EQ(g->maxLevel(), c.expectedA);
    }
}

TEST(GraphConstructionDeathTest, SomeButNotAllInputsMatched)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("x", "Eltwise", {"in", "missing"});
    // "missing" names no producer while "in" does, so the build dies on the rule that a layer's
    // inputs match either none or all.
    EXPECT_DEATH(b.buildGraph(), "consize == 0 \\|\\| consize == botsize");
}

TEST(GraphConstruction, DeepAndWideNetworksNeedNoDeepStack)
{
    // Deep enough to overflow a recursive walk.
    NetBuilder b;
    b.add("n0", "Input", {});
    constexpr int kDepth = 100000;
    for (int i = 1; i < kDepth; ++i)
        b.add("n" + std::to_string(i), "ReLU", {"n" + std::to_string(i - 1)});
    // A shortcut from the first to the last node: breadth-first reaches the
    // end before its long chain of producers has levels.
    b.add("end", "Eltwise", {"n0", "n" + std::to_string(kDepth - 1)});
    auto g = b.buildGraph();
    // n(i) sits at level i + 1, so n99999 is at 100000 and end, one past it, at kDepth + 1 despite
    // its shortcut from n0.
    EXPECT_EQ(g->maxLevel(), kDepth + 1);
    auto order = g->linearize();
    // All kDepth + 1 nodes appear once, with n0 first and end last.
    ASSERT_EQ(order->size(), static_cast<std::size_t>(kDepth + 1));
    EXPECT_EQ(order->front()->graphName(), "n0");
    EXPECT_EQ(order->back()->graphName(), "end");
    auto table = g->createGraphTable();
    // The graph table holds one row per level, kDepth + 1 in all.
    EXPECT_EQ(table->numLevels(), kDepth + 1);
}
