// Small hand-built graphs for the codegen object tests: lone nodes from the
// shared builder's detachedNode, links, and the feature maps the data filler
// would attach.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NNGraph.h"
#include "NNGraphCgObject.h"
#include "NNGraphDataNode.h"
#include "NetworkBuilder.h"
#include "nnmodel/LayerAttrs.h"

namespace cgtest {

using namespace QELM;
using DataID = NPU::Graph::Data::ID;

class TestGraph {
public:
    // A node whose layer reads one blob per input shape and writes one blob of
    // `outShape`; ids count from 1 in creation order.
    NNGraphNode* add(std::string const& name, std::string const& type,
                     std::vector<std::vector<int>> const& inShapes, std::vector<int> const& outShape,
                     std::shared_ptr<LayerAttr> attr = std::make_shared<BasicAttr>())
    {
        _nodes.push_back(test_support::detachedNode(name, type, inShapes, outShape, std::move(attr),
                                                    static_cast<unsigned int>(_nodes.size() + 1)));
        return _nodes.back().get();
    }

    // Producer -> consumer link.
    static void link(NNGraphNode* from, NNGraphNode* to)
    {
        from->next().push_back(to);
        to->prev().push_back(from);
    }

    // Links and hands the producer's output map to the consumer as its next input.
    static void feed(NNGraphNode* from, NNGraphNode* to)
    {
        link(from, to);
        to->attr().inDataNodes().push_back(from->attr().getFirstOutDataNodes());
    }

private:
    std::vector<std::unique_ptr<NNGraphNode>> _nodes;
};

inline std::shared_ptr<NNGraphFeatureNode> feature(NN::Feature::Shape const& shape)
{
    return std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), shape);
}

inline std::shared_ptr<NNGraphFeatureNode> feature(uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                                                   bool layout = false)
{
    return feature(NN::Feature::Shape(n, c, h, w, layout));
}

// Gives the node a fresh output map of the given extents.
inline std::shared_ptr<NNGraphFeatureNode> giveOutput(NNGraphNode* node, NN::Feature::Shape const& shape)
{
    auto out = feature(shape);
    node->attr().outDataNodes().push_back(out);
    return out;
}

inline std::shared_ptr<NNGraphFeatureNode> giveInput(NNGraphNode* node, NN::Feature::Shape const& shape)
{
    auto in = feature(shape);
    node->attr().inDataNodes().push_back(in);
    return in;
}

inline std::shared_ptr<ConvAttr> convAttr(int inC, int outC, int k = 1)
{
    auto attr = std::make_shared<ConvAttr>();
    attr->inputChannels = inC;
    attr->outputChannels = outC;
    attr->kernelSize = {k, k};
    return attr;
}

// The data IDs in view order (getOutputID 0.. or getInputID 0..).
inline std::vector<uint32_t> outputIds(NNGraphCgObject const& cg)
{
    std::vector<uint32_t> ids;
    for (unsigned int i = 0; i < cg.numOutput(); ++i)
        ids.push_back(cg.getOutputID(i).value);
    return ids;
}

inline std::vector<uint32_t> inputIds(NNGraphCgObject const& cg)
{
    std::vector<uint32_t> ids;
    for (unsigned int i = 0; i < cg.numInput(); ++i)
        ids.push_back(cg.getInputID(i).value);
    return ids;
}

// Operations in view order.
inline std::vector<NPU::Graph::Op::Node const*> ops(NNGraphCgObject const& cg)
{
    std::vector<NPU::Graph::Op::Node const*> out;
    cg.iter(NNGraphCgObject::op_fn_t([&out](NPU::Graph::Op::Node const& n) { out.push_back(&n); }));
    return out;
}

} // namespace cgtest
