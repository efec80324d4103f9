// GraphTest: the fixture of the filter and data-filler tests. The network
// comes from the shared NetworkBuilder, the graph is built from it the way the
// driver builds it, and every node is found by its layer name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "NNGraph.h"
#include "NNGraphIter.h"
#include "NetworkBuilder.h"

namespace graph_test {

using namespace QELM;
using test_support::Names;
using test_support::Shape;

class GraphTest : public ::testing::Test, public test_support::NetworkBuilder {
public:
    // Builds the graph and remembers every node by its layer name.
    void build()
    {
        graph = buildGraph();
        NNGraphBfsIterator bfs(graph->root().next());
        bfs.iterate([this](NNGraphNode* n) { _nodes[n->graphName()] = n; });
    }

    NNGraphNode* node(std::string const& name) const { return _nodes.at(name); }

    // A fresh network for the next case of a table.
    void restart()
    {
        graph.reset();
        _nodes.clear();
        static_cast<test_support::NetworkBuilder&>(*this) = test_support::NetworkBuilder();
    }

    // Names of the nodes still reachable from the root, in linear order.
    Names linearNames() const { return names(*graph->linearize()); }

    static Names names(VectorNodes_t const& nodes) { return test_support::graphNames(nodes); }

    std::shared_ptr<NNGraph> graph;

private:
    std::map<std::string, NNGraphNode*> _nodes;
};

} // namespace graph_test
