/*
 * Tests NNGraph::remove and NNGraphNode::insertAt, which both splice nodes into the prev and next
 * lists of their neighbours. Each test builds a network with NetBuilder, finds nodes with
 * nodeNamed, then checks the link order, the levels after re-levelling and what removable reports.
 * A pointer taken before removal stays readable afterwards, but nodeNamed no longer finds the
 * node. The death test relies on the assertion that remove makes on a null node.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GraphFixture.h"

using namespace QELM;
using namespace QELM::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// x has a single producer, so its consumers c1 and c2 take x's slot in p's consumer list, in x's
// order, giving y, c1, c2, z. Levels start at 1 for p, so c1 moves from 3 to 2.
TEST(GraphRemove, OneProducerNodeHandsItsConsumersToTheProducerInItsPlace)
{
    // p -> {y, x, z}; x -> {c1, c2}
    NetBuilder b;
    b.add("p", "Input", {});
    b.add("y", "ReLU", {"p"});
    b.add("x", "ReLU", {"p"});
    b.add("z", "ReLU", {"p"});
    b.add("c1", "ReLU", {"x"});
    b.add("c2", "ReLU", {"x"});
    auto g = b.buildGraph();
    NNGraphNode* x = nodeNamed(*g, "x");
    NNGraphNode* c1 = nodeNamed(*g, "c1");
    ASSERT_EQ(c1->level(), 3);

    // The graph has no node below level 3 besides c1, so maxLevel falls from 3 to 2 as well.
    EXPECT_TRUE(g->remove(x));
    EXPECT_THAT(names(nodeNamed(*g, "p")->next()), ElementsAre("y", "c1", "c2", "z"));
    EXPECT_THAT(names(c1->prev()), ElementsAre("p"));
    EXPECT_THAT(names(nodeNamed(*g, "c2")->prev()), ElementsAre("p"));
    EXPECT_EQ(c1->level(), 2);
    EXPECT_EQ(g->maxLevel(), 2);
    // Unlinked but still owned by the graph and readable.
    EXPECT_THAT(x->prev(), IsEmpty());
    EXPECT_THAT(x->next(), IsEmpty());
    EXPECT_EQ(x->graphName(), "x");
    EXPECT_EQ(nodeNamed(*g, "x"), nullptr);
}

// x has two producers and one consumer, so its producers take x's slot in cat's producer list,
// after r. cat's longest path was in 1, a 2, x 3, cat 4, and is now 3.
TEST(GraphRemove, ManyProducerNodeHandsItsProducersToTheConsumerInItsPlace)
{
    // {a, b2} -> x -> cat, cat also reads r before x.
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("a", "ReLU", {"in"});
    b.add("b2", "ReLU", {"in"});
    b.add("r", "ReLU", {"in"});
    b.add("x", "Eltwise", {"a", "b2"});
    b.add("cat", "Concat", {"r", "x"});
    auto g = b.buildGraph();
    NNGraphNode* cat = nodeNamed(*g, "cat");
    ASSERT_EQ(cat->level(), 4);

    EXPECT_TRUE(g->remove(nodeNamed(*g, "x")));
    EXPECT_THAT(names(cat->prev()), ElementsAre("r", "a", "b2"));
    EXPECT_THAT(names(nodeNamed(*g, "a")->next()), ElementsAre("cat"));
    EXPECT_THAT(names(nodeNamed(*g, "b2")->next()), ElementsAre("cat"));
    EXPECT_EQ(cat->level(), 3);
}

// The removed middle node disappears from linearize's order as well as from the links.
TEST(GraphRemove, RemovingAChainNodeRelinksAndRelevels)
{
    NetBuilder b;
    b.add("a", "Input", {});
    b.add("m", "ReLU", {"a"});
    b.add("c", "ReLU", {"m"});
    auto g = b.buildGraph();
    EXPECT_TRUE(g->remove(nodeNamed(*g, "m")));
    NNGraphNode* c = nodeNamed(*g, "c");
    EXPECT_THAT(names(c->prev()), ElementsAre("a"));
    EXPECT_EQ(c->level(), 2);
    EXPECT_THAT(names(*g->linearize()), ElementsAre("a", "c"));
}

// A node with two producers and two consumers is refused with a reason, and so is the root. remove
// returns false without touching any link.
TEST(GraphRemove, RefusalsLeaveTheGraphUnchanged)
{
    NetBuilder b;
    b.add("i1", "Input", {});
    b.add("i2", "Input", {});
    b.add("both", "Eltwise", {"i1", "i2"});
    b.add("o1", "ReLU", {"both"});
    b.add("o2", "ReLU", {"both"});
    auto g = b.buildGraph();
    NNGraphNode* both = nodeNamed(*g, "both");

    std::string reason;
    EXPECT_FALSE(g->removable(both, reason));
    EXPECT_EQ(reason, "both is both split and concat");
    EXPECT_FALSE(g->remove(both));
    EXPECT_THAT(names(both->prev()), ElementsAre("i1", "i2"));
    EXPECT_THAT(names(both->next()), ElementsAre("o1", "o2"));

    // The first call wrote the reason, so it is cleared before the second call's message is
    // compared.
    reason.clear();
    EXPECT_FALSE(g->removable(&g->root(), reason));
    EXPECT_EQ(reason, "node is root node");
    EXPECT_FALSE(g->remove(&g->root()));
    // The root still leads to both inputs, i1 and i2.
    EXPECT_EQ(g->root().next().size(), 2u);
}

TEST(GraphRemoveDeathTest, NullNode)
{
    NNGraph g;
    // The death message is the text of the assertion that remove makes on its argument.
    EXPECT_DEATH(g.remove(nullptr), "node != nullptr");
}

TEST(GraphInsertAt, SplicesIntoTheConsumersPlace)
{
    NetBuilder b;
    b.add("t", "Input", {});
    b.add("u", "ReLU", {"t"});
    b.add("v", "ReLU", {"t"});
    auto g = b.buildGraph();
    NNGraphNode* t = nodeNamed(*g, "t");
    NNGraphNode* u = nodeNamed(*g, "u");
    // A single layer backs both new nodes. createNode gives each node a fresh id and leaves it
    // unlinked.
    auto layer = std::make_shared<NNLayer>("dummy", "Convolution", std::vector<std::string>{"t"},
                                           std::vector<std::string>{"dummy"}, std::make_shared<ConvAttr>());
    NNGraphNode* d = g->createNode(layer);

    // insertAt puts d where u stood among t's consumers, keeping v after it, and links d to u in
    // place of t.
    t->insertAt(d, u);
    EXPECT_THAT(names(t->next()), ElementsAre("dummy", "v"));
    EXPECT_THAT(names(d->prev()), ElementsAre("t"));
    EXPECT_THAT(names(d->next()), ElementsAre("u"));
    EXPECT_THAT(names(u->prev()), ElementsAre("dummy"));

    NNGraphNode* tail = g->createNode(layer);
    // A null consumer appends tail as u's only consumer.
    u->insertAt(tail, nullptr);
    EXPECT_THAT(u->next(), ElementsAre(tail));
    EXPECT_THAT(tail->prev(), ElementsAre(u));
}
