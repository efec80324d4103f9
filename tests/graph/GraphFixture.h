// Small networks for the graph tests: each layer outputs one blob named after
// the layer unless told otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "NNGraph.h"
#include "NNGraphIter.h"
#include "NNGraphTable.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {
namespace testing {

struct NetBuilder {
    NNNetwork net;

    std::shared_ptr<NNLayer> add(std::string const& name, std::string const& type,
                                 std::vector<std::string> const& inputs,
                                 std::vector<std::string> outputs = {},
                                 std::shared_ptr<LayerAttr> attr = nullptr)
    {
        if (outputs.empty())
            outputs = {name};
        if (!attr)
            attr = std::make_shared<BasicAttr>();
        auto layer = std::make_shared<NNLayer>(name, type, inputs, outputs, attr);
        net.addLayer(layer);
        return layer;
    }

    std::shared_ptr<NNGraph> build()
    {
        auto graph = std::make_shared<NNGraph>();
        graph->construct(&net);
        return graph;
    }
};

// The node of a layer, found through the root's reachable nodes.
inline NNGraphNode* nodeNamed(NNGraph& graph, std::string const& name)
{
    NNGraphNode* found = nullptr;
    NNGraphBfsIterator bfs(graph.root().next());
    bfs.iterate([&](NNGraphNode* node) {
        if (!found && node->graphName() == name)
            found = node;
    });
    return found;
}

inline std::vector<std::string> names(std::vector<NNGraphNode*> const& nodes)
{
    std::vector<std::string> out;
    for (auto* n : nodes)
        out.push_back(n->graphName());
    return out;
}

// Restores the process-wide compile options after a test changes them.
struct OptionsGuard {
    ~OptionsGuard() { CompileOptions::GetInstance().reset(); }
};

} // namespace testing
} // namespace QELM
