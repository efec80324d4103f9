// NetworkBuilder: small QELM::NNNetworks for tests and benchmarks, one layer
// per line, built the way the loaders build them.
//
// Each layer writes one blob named after itself (addNamed() when a test needs
// other or several blob names). Shapes are N,C,H,W; a layer records the
// shapes of its inputs and its output in its shape map, as the graph reads
// them. Convolutions and poolings are NNConvLayer / NNPoolLayer, and every
// layer type gets the parameter object the loaders give it. Quantisation
// values go on with quantise() where the quantised path needs them.
//
//     NetworkBuilder b;
//     b.chain("in", {1, 3, 8, 8}).conv("conv", 4).relu("relu").maxPool("pool", 2);
//     auto graph = b.buildGraph();
//
// network() / sharedNetwork() hand out the network; buildGraph() constructs an
// NNGraph over it as the driver does. The graph points into the network, so
// keep the builder (or the shared network) alive as long as the graph.
// detachedNode() makes a lone graph node around one layer for tests of a
// single node's attributes, without a network.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NNGraph.h"
#include "NNGraphIter.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace test_support {

using Names = std::vector<std::string>;
using Shape = std::vector<int>;

// The parameter object the loaders give a layer of this type.
inline std::shared_ptr<QELM::LayerAttr> defaultAttr(std::string const& type)
{
    if (type == "Convolution" || type == "Deconvolution")
        return std::make_shared<QELM::ConvAttr>();
    if (type == "Pooling")
        return std::make_shared<QELM::PoolAttr>();
    if (type == "Reshape")
        return std::make_shared<QELM::ReshapeAttr>();
    if (type == "Eltwise")
        return std::make_shared<QELM::EltwiseAttr>();
    if (type == "Concat")
        return std::make_shared<QELM::ConcatAttr>();
    if (type == "Slice")
        return std::make_shared<QELM::SliceAttr>();
    if (type == "PReLU")
        return std::make_shared<QELM::PReLUAttr>();
    if (type == "InnerProduct")
        return std::make_shared<QELM::InnerProductAttr>();
    if (type == "AsymmetricPad")
        return std::make_shared<QELM::AsymmetricPadAttr>();
    return std::make_shared<QELM::BasicAttr>();
}

// A layer of the class its type is built with, writing the blob named after
// it unless `outputs` says otherwise.
inline std::shared_ptr<QELM::NNLayer> makeLayer(std::string const& name, std::string const& type, Names inputs,
                                                Names outputs = {}, std::shared_ptr<QELM::LayerAttr> attr = nullptr)
{
    if (outputs.empty())
        outputs = {name};
    if (!attr)
        attr = defaultAttr(type);
    if (type == "Convolution" || type == "Deconvolution")
        return std::make_shared<QELM::NNConvLayer>(name, type, std::move(inputs), std::move(outputs), attr);
    if (type == "Pooling")
        return std::make_shared<QELM::NNPoolLayer>(name, type, std::move(inputs), std::move(outputs), attr);
    return std::make_shared<QELM::NNLayer>(name, type, std::move(inputs), std::move(outputs), attr);
}

// A graph node around one layer reading one blob per input shape
// (`name`_in0, ...) and writing `name`_out; no network, no links.
inline std::unique_ptr<QELM::NNGraphNode> detachedNode(std::string const& name, std::string const& type,
                                                       std::vector<Shape> const& inShapes, Shape const& outShape,
                                                       std::shared_ptr<QELM::LayerAttr> attr = nullptr,
                                                       unsigned int id = 1)
{
    Names inputs;
    for (std::size_t i = 0; i < inShapes.size(); ++i)
        inputs.push_back(name + "_in" + std::to_string(i));
    auto layer = makeLayer(name, type, inputs, {name + "_out"}, std::move(attr));
    for (std::size_t i = 0; i < inShapes.size(); ++i)
        layer->getShapeMap()[inputs[i]] = inShapes[i];
    layer->getShapeMap()[name + "_out"] = outShape;
    return std::make_unique<QELM::NNGraphNode>(layer, id);
}

// The layer's parameter object as the class it was built with.
template <typename Attr>
Attr& attrOf(QELM::NNLayer const& layer)
{
    auto* attr = dynamic_cast<Attr*>(layer.getAttr().get());
    if (!attr)
        throw std::logic_error("layer " + layer.getName() + " has another parameter class");
    return *attr;
}

class NetworkBuilder {
public:
    class Chain;

    NetworkBuilder() : _net(std::make_shared<QELM::NNNetwork>()) {}

    // Any layer reading the named blobs and writing one blob of shape `out`
    // (no shape recorded when `out` is empty).
    std::shared_ptr<QELM::NNLayer> add(std::string const& name, std::string const& type, Names inputs,
                                       Shape out = {}, std::shared_ptr<QELM::LayerAttr> attr = nullptr)
    {
        auto layer = makeLayer(name, type, inputs, {name}, std::move(attr));
        for (auto const& in : inputs) {
            auto const known = _shapes.find(in);
            if (known != _shapes.end())
                layer->getShapeMap()[in] = known->second;
        }
        if (!out.empty()) {
            layer->getShapeMap()[name] = out;
            _shapes[name] = out;
        }
        _net->addLayer(layer);
        return layer;
    }

    // A layer with blob names of its own (several outputs, or an output that
    // reuses a blob name); no shapes.
    std::shared_ptr<QELM::NNLayer> addNamed(std::string const& name, std::string const& type, Names inputs,
                                            Names outputs, std::shared_ptr<QELM::LayerAttr> attr = nullptr)
    {
        auto layer = makeLayer(name, type, std::move(inputs), std::move(outputs), std::move(attr));
        _net->addLayer(layer);
        return layer;
    }

    std::shared_ptr<QELM::NNLayer> input(std::string const& name, Shape out) { return add(name, "Input", {}, out); }

    // A convolution whose channel counts follow from the shapes; a 1x1
    // kernel unless set through attrOf<ConvAttr>.
    std::shared_ptr<QELM::NNLayer> conv(std::string const& name, Names inputs, Shape out,
                                        std::vector<float> outputScales = {})
    {
        auto attr = std::make_shared<QELM::ConvAttr>();
        attr->outputChannels = out.at(1);
        attr->outputScales = std::move(outputScales);
        return add(name, "Convolution", std::move(inputs), out, attr);
    }

    // A depthwise convolution: one group per channel.
    std::shared_ptr<QELM::NNLayer> depthwise(std::string const& name, Names inputs, Shape out, int kernel = 3)
    {
        auto attr = std::make_shared<QELM::ConvAttr>();
        attr->opName = "DepthwiseConv2dNative";
        attr->inputChannels = out.at(1);
        attr->outputChannels = out.at(1);
        attr->group = out.at(1);
        attr->kernelSize = {kernel, kernel};
        attr->padType = "SAME";
        return add(name, "Convolution", std::move(inputs), out, attr);
    }

    // `kernel` and `strides` in N,C,H,W order; VALID padding.
    std::shared_ptr<QELM::NNLayer> pool(std::string const& name, Names inputs, Shape out, Shape kernel,
                                        Shape strides = {1, 1, 1, 1}, std::string const& poolType = "AvgPool")
    {
        auto attr = std::make_shared<QELM::PoolAttr>();
        attr->kernel = std::move(kernel);
        attr->strides = std::move(strides);
        attr->padType = "VALID";
        attr->poolType = poolType;
        return add(name, "Pooling", std::move(inputs), out, attr);
    }

    // An activation or any other layer whose output has its input's shape.
    std::shared_ptr<QELM::NNLayer> sameShape(std::string const& name, std::string const& type, Names inputs)
    {
        Shape out;
        if (!inputs.empty() && _shapes.count(inputs[0]))
            out = _shapes.at(inputs[0]);
        return add(name, type, std::move(inputs), out);
    }
    std::shared_ptr<QELM::NNLayer> relu(std::string const& name, Names inputs)
    {
        return sameShape(name, "ReLU", std::move(inputs));
    }

    std::shared_ptr<QELM::NNLayer> concat(std::string const& name, Names inputs, Shape out,
                                          std::vector<float> outputScales = {})
    {
        auto attr = std::make_shared<QELM::ConcatAttr>();
        attr->output.scales = std::move(outputScales);
        return add(name, "Concat", std::move(inputs), out, attr);
    }

    std::shared_ptr<QELM::NNLayer> eltwise(std::string const& name, Names inputs, std::string const& operation = "Add")
    {
        auto attr = std::make_shared<QELM::EltwiseAttr>();
        attr->operation = operation;
        Shape out;
        if (!inputs.empty() && _shapes.count(inputs[0]))
            out = _shapes.at(inputs[0]);
        return add(name, "Eltwise", std::move(inputs), out, attr);
    }

    std::shared_ptr<QELM::NNLayer> reshape(std::string const& name, Names inputs, Shape out)
    {
        auto attr = std::make_shared<QELM::ReshapeAttr>();
        attr->dims = out;
        return add(name, "Reshape", std::move(inputs), out, attr);
    }

    std::shared_ptr<QELM::NNLayer> innerProduct(std::string const& name, Names inputs, int outputCount)
    {
        auto attr = std::make_shared<QELM::InnerProductAttr>();
        attr->outputCount = outputCount;
        return add(name, "InnerProduct", std::move(inputs), {1, outputCount}, attr);
    }

    // Input and output quantisation of a layer (one scale and zero point each),
    // put where its parameter class keeps them.
    static void quantise(QELM::NNLayer& layer, float inScale, unsigned inZero, float outScale, unsigned outZero)
    {
        auto* attr = layer.getAttr().get();
        if (auto* conv = dynamic_cast<QELM::ConvAttr*>(attr)) {
            conv->inputScales = {inScale};
            conv->inputZeroPoints = {inZero};
            conv->outputScales = {outScale};
            conv->outputZeroPoints = {outZero};
        } else if (auto* pool = dynamic_cast<QELM::PoolAttr*>(attr)) {
            pool->inputScales = {inScale};
            pool->inputZeroPoints = {inZero};
            pool->outputScales = {outScale};
            pool->outputZeroPoints = {outZero};
        } else if (auto* basic = dynamic_cast<QELM::BasicAttr*>(attr)) {
            basic->input = {{inScale}, {inZero}};
            basic->output = {{outScale}, {outZero}};
        } else {
            throw std::logic_error("layer " + layer.getName() + " carries no quantisation");
        }
    }

    // Starts a chain at a new input layer; see Chain.
    Chain chain(std::string const& inputName, Shape shape);

    QELM::NNNetwork& network() { return *_net; }
    std::shared_ptr<QELM::NNNetwork> const& sharedNetwork() const { return _net; }
    QELM::NNLayer& layer(std::string const& name) { return *_net->layerMap().at(name); }
    Shape const& shapeOf(std::string const& blob) const { return _shapes.at(blob); }

    // The graph over the network, constructed as the driver constructs it.
    std::shared_ptr<QELM::NNGraph> buildGraph()
    {
        auto graph = std::make_shared<QELM::NNGraph>();
        graph->construct(_net.get());
        return graph;
    }

private:
    std::shared_ptr<QELM::NNNetwork> _net;
    std::map<std::string, Shape> _shapes;
};

// Layers appended one after another, each reading the previous one's blob,
// with output shapes worked out here (SAME convolutions, VALID poolings).
class NetworkBuilder::Chain {
public:
    Chain(NetworkBuilder& builder, std::string last) : _b(builder), _last(std::move(last)) {}

    Chain& conv(std::string const& name, int channels, int kernel = 1)
    {
        Shape out = _b.shapeOf(_last);
        out.at(1) = channels;
        auto layer = _b.conv(name, {_last}, out);
        auto& attr = attrOf<QELM::ConvAttr>(*layer);
        attr.inputChannels = _b.shapeOf(_last).at(1);
        attr.kernelSize = {kernel, kernel};
        attr.padType = "SAME";
        return next(name);
    }
    Chain& relu(std::string const& name)
    {
        _b.relu(name, {_last});
        return next(name);
    }
    Chain& maxPool(std::string const& name, int window) { return pool(name, window, "MaxPool"); }
    Chain& avgPool(std::string const& name, int window) { return pool(name, window, "AvgPool"); }
    // Any layer keeping its input's shape (Dropout, Softmax, ...).
    Chain& then(std::string const& name, std::string const& type)
    {
        _b.sameShape(name, type, {_last});
        return next(name);
    }

    std::string const& last() const { return _last; }

private:
    Chain& pool(std::string const& name, int window, std::string const& type)
    {
        Shape out = _b.shapeOf(_last);
        out.at(2) /= window;
        out.at(3) /= window;
        _b.pool(name, {_last}, out, {1, 1, window, window}, {1, 1, window, window}, type);
        return next(name);
    }
    Chain& next(std::string const& name)
    {
        _last = name;
        return *this;
    }

    NetworkBuilder& _b;
    std::string _last;
};

inline NetworkBuilder::Chain NetworkBuilder::chain(std::string const& inputName, Shape shape)
{
    input(inputName, std::move(shape));
    return Chain(*this, inputName);
}

// The node of a layer among those reachable from the graph's root; null when
// there is none.
inline QELM::NNGraphNode* nodeNamed(QELM::NNGraph& graph, std::string const& name)
{
    QELM::NNGraphNode* found = nullptr;
    QELM::NNGraphBfsIterator bfs(graph.root().next());
    bfs.iterate([&](QELM::NNGraphNode* node) {
        if (!found && node->graphName() == name)
            found = node;
    });
    return found;
}

// Graph names of the nodes, in order.
template <typename Nodes>
Names graphNames(Nodes const& nodes)
{
    Names out;
    for (auto const* n : nodes)
        out.push_back(n->graphName());
    return out;
}

} // namespace test_support
