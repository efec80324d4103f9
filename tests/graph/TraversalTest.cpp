#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "GraphFixture.h"
#include "NNGraphIter.h"

using namespace QELM;
using namespace QELM::testing;
using ::testing::ElementsAre;

namespace {
// Hand-linked nodes without a graph: A, B, C, D.
struct Nodes {
    NNGraphNode root, a, b, c, d;
    static void link(NNGraphNode& from, NNGraphNode& to)
    {
        from.next().push_back(&to);
        to.prev().push_back(&from);
    }
};

template <typename Iter>
std::vector<NNGraphNode*> walk(Iter&& iter)
{
    std::vector<NNGraphNode*> seen;
    iter.iterate([&seen](NNGraphNode* n) { seen.push_back(n); });
    return seen;
}
} // namespace

TEST(Traversal, BreadthFirstVisitsMergeOnceAfterItsFirstProducer)
{
    Nodes n;
    Nodes::link(n.root, n.a);
    Nodes::link(n.root, n.b);
    Nodes::link(n.a, n.c);
    Nodes::link(n.b, n.c);
    NNGraphBfsIterator bfs(&n.root);
    EXPECT_THAT(walk(bfs), ElementsAre(&n.root, &n.a, &n.b, &n.c));
    EXPECT_TRUE(bfs.visited(&n.c));
    EXPECT_FALSE(bfs.visited(&n.d));
}

TEST(Traversal, DepthFirstPreAndPostOrder)
{
    Nodes n;
    Nodes::link(n.a, n.b);
    Nodes::link(n.b, n.c);
    Nodes::link(n.a, n.d);
    EXPECT_THAT(walk(NNGraphDfsIterator::getPreIter(&n.a)), ElementsAre(&n.a, &n.b, &n.c, &n.d));
    EXPECT_THAT(walk(NNGraphDfsIterator::getPostIter(&n.a)), ElementsAre(&n.c, &n.b, &n.d, &n.a));
}

TEST(Traversal, DepthFirstStartListVisitsSharedNodesOnce)
{
    Nodes n;
    Nodes::link(n.a, n.b);
    Nodes::link(n.b, n.c);
    stdex::vector<NNGraphNode*> starts{&n.a, &n.b, &n.d};
    EXPECT_THAT(walk(NNGraphDfsIterator::getPreIter(starts)), ElementsAre(&n.a, &n.b, &n.c, &n.d));
    EXPECT_THAT(walk(NNGraphDfsIterator::getPostIter(starts)), ElementsAre(&n.c, &n.b, &n.a, &n.d));
}

TEST(Traversal, VisitedSetKeepsNodesApartWhateverTheirIds)
{
    // Graph nodes are found by id; nodes sharing an id, or with an id far
    // beyond the others, must still count as distinct members.
    auto layer = std::make_shared<NNLayer>("x", "ReLU", std::vector<std::string>{}, std::vector<std::string>{"x"},
                                           std::make_shared<BasicAttr>());
    std::vector<unsigned int> const ids = {1, 2, 2, 0, 0, 3, 4000000000u, 4000000000u, 70000, 5};
    std::vector<std::unique_ptr<NNGraphNode>> nodes;
    for (unsigned int id : ids)
        nodes.push_back(std::make_unique<NNGraphNode>(layer, id));
    // Many nodes with ids in order after them, so that the id table grows
    // past what it held when the first ones went in.
    for (unsigned int id = 6; id < 3000; ++id)
        nodes.push_back(std::make_unique<NNGraphNode>(layer, id));

    NNGraphNodeSet set;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_FALSE(set.contains(nodes[i].get())) << i;
        EXPECT_TRUE(set.insert(nodes[i].get())) << i;
        EXPECT_FALSE(set.insert(nodes[i].get())) << i;
        // Every node inserted so far stays in, none after it is.
        EXPECT_TRUE(set.contains(nodes[i / 2].get())) << i;
        if (i + 1 < nodes.size()) {
            EXPECT_FALSE(set.contains(nodes[i + 1].get())) << i;
        }
    }
    EXPECT_EQ(set.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_TRUE(set.contains(nodes[i].get())) << i;
}

namespace {
// The graph-wide walks run on NNGraphLinks; they must visit in exactly the
// iterators' orders, also when the links have to be found by walking.
void expectIteratorOrders(NNGraphNode& root, NNGraphLinks const& links)
{
    EXPECT_EQ(links.breadthFirstFromRoot(), walk(NNGraphBfsIterator(&root)));
    EXPECT_EQ(links.depthFirstBelowRoot(NNGraphDfsIterator::PreOrder),
              walk(NNGraphDfsIterator::getPreIter(root.next())));
    EXPECT_EQ(links.depthFirstBelowRoot(NNGraphDfsIterator::PostOrder),
              walk(NNGraphDfsIterator::getPostIter(root.next())));
}
} // namespace

TEST(Traversal, LinksWalkInTheIteratorsOrders)
{
    // A node linked by hand below, which the graph does not hold; it
    // outlives the graph that links to it.
    auto extraLayer = std::make_shared<NNLayer>("extra", "ReLU", std::vector<std::string>{"tail"},
                                                std::vector<std::string>{"extra"}, std::make_shared<BasicAttr>());
    std::unique_ptr<NNGraphNode> extra;
    // Two inputs, a split, a merge reached along paths of different length,
    // one producer read twice and a consumer list with a shared node.
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("in2", "Input", {});
    b.add("a", "ReLU", {"in"});
    b.add("bb", "ReLU", {"in"});
    b.add("c", "ReLU", {"a"});
    b.add("cat", "Concat", {"bb", "c", "in2"});
    b.add("twice", "Eltwise", {"cat", "cat"});
    b.add("tail", "ReLU", {"a"});
    auto g = b.buildGraph();
    {
        SCOPED_TRACE("nodes the graph holds");
        NNGraphLinks const links = g->links();
        EXPECT_EQ(links.breadthFirstFromRoot().size(), 9u);
        expectIteratorOrders(g->root(), links);
    }
    {
        // With the id of a node the graph holds.
        extra = std::make_unique<NNGraphNode>(extraLayer, nodeNamed(*g, "a")->id());
        nodeNamed(*g, "tail")->insertAt(extra.get(), nullptr);
        nodeNamed(*g, "in2")->insertAt(extra.get(), nullptr);
        SCOPED_TRACE("a node found by walking");
        NNGraphLinks const links = g->links();
        EXPECT_EQ(links.breadthFirstFromRoot().size(), 10u);
        expectIteratorOrders(g->root(), links);
    }
}

TEST(Traversal, LinksOfHandLinkedNodesSharingAnId)
{
    Nodes n;
    Nodes::link(n.root, n.a);
    Nodes::link(n.root, n.d);
    Nodes::link(n.a, n.b);
    Nodes::link(n.a, n.c);
    Nodes::link(n.b, n.c);
    Nodes::link(n.d, n.c);
    NNGraphLinks const links(&n.root);
    EXPECT_EQ(links.size(), 5u);
    expectIteratorOrders(n.root, links);
}

TEST(TraversalDeathTest, EmptyVisitorIsAProgrammingError)
{
    Nodes n;
    NNGraphBfsIterator bfs(&n.a);
    EXPECT_DEATH(bfs.iterate(nullptr), "visit_fn");
    NNGraphDfsIterator dfs(&n.a, NNGraphDfsIterator::PreOrder);
    EXPECT_DEATH(dfs.iterate(nullptr), "visit_fn");
}

TEST(ColumnAssigner, WithoutLevelsConstructsEmpty)
{
    Nodes n;
    NNGraphColumnAssigner assigner(&n.root, -1);
    assigner.resetNodeColumn();
    EXPECT_EQ(n.root.column(), 1);
}

TEST(ColumnAssigner, ThreeBranchesTakeColumnsLeftToRight)
{
    // in -> {x, y, z} -> cat: each later branch takes the next free column
    // on its levels.
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("x", "ReLU", {"in"});
    b.add("y", "ReLU", {"in"});
    b.add("z", "ReLU", {"in"});
    b.add("cat", "Concat", {"x", "y", "z"});
    b.add("after", "ReLU", {"in"});
    auto g = b.buildGraph();
    EXPECT_EQ(nodeNamed(*g, "x")->column(), 1);
    EXPECT_EQ(nodeNamed(*g, "cat")->column(), 1);
    EXPECT_EQ(nodeNamed(*g, "y")->column(), 2);
    EXPECT_EQ(nodeNamed(*g, "z")->column(), 3);
    EXPECT_EQ(nodeNamed(*g, "after")->column(), 4);
}
