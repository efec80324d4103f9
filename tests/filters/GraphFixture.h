// Small graphs for filter and filler tests: each layer writes one blob named
// after itself, shapes are given in N,C,H,W, and the graph is built from the
// network the way the driver builds it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraph.h"
#include "NNGraphIter.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace graph_test {

using namespace QELM;
using Names = std::vector<std::string>;
using Shape = std::vector<int>;

class GraphTest : public ::testing::Test {
public:
    void SetUp() override { CompileOptions::GetInstance().reset(); }
    void TearDown() override { CompileOptions::GetInstance().reset(); }

    // A layer reading the named blobs; `out` is the shape of its one output.
    std::shared_ptr<NNLayer> add(std::string const& name, std::string const& type, Names inputs, Shape out,
                                 std::shared_ptr<LayerAttr> attr = nullptr)
    {
        if (!attr) {
            if (type == "Concat")
                attr = std::make_shared<ConcatAttr>();
            else if (type == "Reshape")
                attr = std::make_shared<ReshapeAttr>();
            else
                attr = std::make_shared<BasicAttr>();
        }
        std::shared_ptr<NNLayer> layer;
        if (type == "Convolution")
            layer = std::make_shared<NNConvLayer>(name, type, inputs, Names{name}, attr);
        else if (type == "Pooling")
            layer = std::make_shared<NNPoolLayer>(name, type, inputs, Names{name}, attr);
        else
            layer = std::make_shared<NNLayer>(name, type, inputs, Names{name}, attr);
        for (auto const& in : inputs)
            layer->getShapeMap()[in] = _shapes.at(in);
        layer->getShapeMap()[name] = out;
        _shapes[name] = out;
        net.addLayer(layer);
        return layer;
    }

    std::shared_ptr<NNLayer> input(std::string const& name, Shape out) { return add(name, "Input", {}, out); }

    std::shared_ptr<NNLayer> conv(std::string const& name, Names inputs, Shape out, std::vector<float> scales = {})
    {
        auto attr = std::make_shared<ConvAttr>();
        attr->outputChannels = out[1];
        attr->outputScales = scales;
        return add(name, "Convolution", inputs, out, attr);
    }

    std::shared_ptr<NNLayer> pool(std::string const& name, Names inputs, Shape out, Shape kernel,
                                  Shape strides = {1, 1, 1, 1})
    {
        auto attr = std::make_shared<PoolAttr>();
        attr->kernel = kernel;
        attr->strides = strides;
        attr->padType = "VALID";
        attr->poolType = "AvgPool";
        return add(name, "Pooling", inputs, out, attr);
    }

    std::shared_ptr<NNLayer> concat(std::string const& name, Names inputs, Shape out, std::vector<float> scales = {})
    {
        auto attr = std::make_shared<ConcatAttr>();
        attr->output.scales = scales;
        return add(name, "Concat", inputs, out, attr);
    }

    // Builds the graph and remembers every node by its layer name.
    void build()
    {
        graph = std::make_shared<NNGraph>();
        graph->construct(&net);
        NNGraphBfsIterator bfs(graph->root().next());
        bfs.iterate([this](NNGraphNode* n) { _nodes[n->graphName()] = n; });
    }

    NNGraphNode* node(std::string const& name) const { return _nodes.at(name); }

    // Names of the nodes still reachable from the root, in linear order.
    Names linearNames() const
    {
        auto const order = graph->linearize();
        return names(*order);
    }

    static Names names(VectorNodes_t const& nodes)
    {
        Names out;
        for (NNGraphNode const* n : nodes)
            out.push_back(n->graphName());
        return out;
    }

    NNNetwork net;
    std::shared_ptr<NNGraph> graph;

private:
    std::map<std::string, Shape> _shapes;
    std::map<std::string, NNGraphNode*> _nodes;
};

} // namespace graph_test
