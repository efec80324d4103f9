// Frontend data nodes: which buffer every operation reads and writes. Each
// wraps the codegen data node that carries the identity and the shape the
// backend sees. Held by shared_ptr in node attributes; a producer's output
// node is the very object its consumers hold as input.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "NNGraphCgNodes.h"
#include "NPUGraph.h"
#include "QelmAssert.h"

namespace QELM {

class NNGraphDataNode {
public:
    virtual ~NNGraphDataNode() = default;
    virtual NPU::Graph::Data::ID const& id() const = 0;
    virtual std::shared_ptr<NPU::Graph::Data::Node> cgNode() const = 0;
};

// A whole feature map.
class NNGraphFeatureNode : public NNGraphDataNode {
public:
    NNGraphFeatureNode(NPU::Graph::Data::ID const& id, NN::Feature::Shape const& shape)
        : _cgNode(std::make_shared<NNGraphCgFeatureNode>(id, shape))
    {
    }
    ~NNGraphFeatureNode() override = default;

    NPU::Graph::Data::ID const& id() const override { return _cgNode->id(); }
    std::shared_ptr<NPU::Graph::Data::Node> cgNode() const override { return _cgNode; }
    virtual NN::Feature::Shape shape() { return _cgNode->shape(); }

    // The codegen node with its concrete type, for slices built on this map.
    std::shared_ptr<NNGraphCgFeatureNode> const& cgFeatureNode() const { return _cgNode; }

    // Channel offset of a producer's slice inside this (concatenated) map.
    uint32_t getSliceOffset(std::string const& layername)
    {
        QELM_ASSERT(_sliceOffset.find(layername) != _sliceOffset.end());
        return _sliceOffset[layername];
    }
    void setSliceOffset(std::string const& name, uint32_t offset) { _sliceOffset[name] = offset; }

private:
    std::shared_ptr<NNGraphCgFeatureNode> _cgNode;
    std::map<std::string, uint32_t> _sliceOffset;
};

// A channel range of a base feature map; keeps the base alive.
class NNGraphChannelSlicedFeatureNode : public NNGraphDataNode {
public:
    NNGraphChannelSlicedFeatureNode(NPU::Graph::Data::ID const& id,
                                    std::shared_ptr<NNGraphFeatureNode> const& base, unsigned int offset,
                                    unsigned int length)
        : _cgNode(std::make_shared<NNGraphCgChannelSlicedFeatureNode>(id, base->cgFeatureNode(), offset,
                                                                      length)),
          _base(base)
    {
    }
    ~NNGraphChannelSlicedFeatureNode() override = default;

    NPU::Graph::Data::ID const& id() const override { return _cgNode->id(); }
    std::shared_ptr<NPU::Graph::Data::Node> cgNode() const override { return _cgNode; }
    virtual std::shared_ptr<NNGraphFeatureNode> const& base() const { return _base; }
    virtual uint32_t offset() const { return _cgNode->offset(); }
    virtual uint32_t length() const { return _cgNode->length(); }

private:
    std::shared_ptr<NNGraphCgChannelSlicedFeatureNode> _cgNode;
    std::shared_ptr<NNGraphFeatureNode> _base;
};

} // namespace QELM
