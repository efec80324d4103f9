// Helpers shared by the translation routines of NNGraphCgObject.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "NNGraph.h"
#include "NNGraphDataNode.h"
#include "NPUGraph.h"

namespace QELM {
namespace cgtranslate {

using DataID = NPU::Graph::Data::ID;
using OpID = NPU::Graph::Op::ID;

inline std::string layerName(NNGraphNode const* node)
{
    auto const& layer = node->attr().layer();
    return layer ? layer->getName() : std::string();
}

inline NPU::Graph::Op::ID opId(NNGraphNode const* node) { return NPU::Graph::Op::ID(node->id()); }

// The feature shape a data node stands for; a channel slice is its base map
// narrowed to the slice's channels.
inline NN::Feature::Shape featureShape(NNGraphDataNode const& dn)
{
    auto const cg = dn.cgNode();
    if (auto feature = std::dynamic_pointer_cast<NPU::Graph::Data::FeatureNode>(cg))
        return feature->shape();
    auto sliced = std::dynamic_pointer_cast<NPU::Graph::Data::ChannelSlicedFeatureNode>(cg);
    QELM_ASSERT(sliced != nullptr && sliced->base() != nullptr);
    NN::Feature::Shape shape = sliced->base()->shape();
    shape.s1 = sliced->length();
    return shape;
}

// Bounds-checked read of a parameter vector held by pointer; a missing vector
// counts as empty, so both raise std::out_of_range.
inline int entryAt(std::shared_ptr<std::vector<int>> const& values, std::size_t index)
{
    if (!values)
        throw std::out_of_range("parameter vector is missing");
    return values->at(index);
}

inline uint32_t socType() { return CompileOptions::GetInstance().socType; }
inline bool zeroPointsApply() { return CompileOptions::GetInstance().quantizationType == 2; }

// The fixed-point path (every input kind but the quantised one) carries
// merged activations as slopes; there is no look-up table behind them.
inline bool fixedPointPath() { return CompileOptions::GetInstance().inputKind != 1; }

// Refuses a merged activation the operation cannot apply on this path.
[[noreturn]] inline void refuseMergedActivation(NNGraphNode const* node, NodeLayerType activation,
                                                std::string const& why)
{
    auto const& layer = node->attr().layer();
    throw std::runtime_error("layer '" + layerName(node) + "' (" + (layer ? layer->getType() : std::string()) +
                             "): its merged " + layerTypeName(activation) + " " + why);
}

// On the fixed-point path a deconvolution or fully connected layer applies
// a merged ReLU (and a deconvolution a PReLU, by its slopes) and nothing else:
// any other activation would be run as a ReLU.
inline void checkFixedPointActivation(NNGraphNode const* node, bool allowPReLU)
{
    NodeLayerType const t = node->attr().activationType();
    if (!fixedPointPath() || t == LT_Unknown || t == LT_NoActivation || t == LT_ReLU || (allowPReLU && t == LT_PReLU))
        return;
    refuseMergedActivation(node, t, "cannot run on the fixed-point path");
}

// Activation number of a fused activation in deconvolution and fully
// connected parameters.
inline uint32_t fusedActivationNumber(NodeLayerType t)
{
    if (t == LT_ReLU6)
        return NPU::Op::Activation::ACTIVATION_TYPE_RELU6;
    if (t == LT_PReLU)
        return NPU::Op::Activation::ACTIVATION_TYPE_PRELU;
    return NPU::Op::Activation::ACTIVATION_TYPE_RELU;
}

} // namespace cgtranslate
} // namespace QELM
