#include "ResolvedRecords.h"

#include <cmath>
#include <optional>

#include "nnmodel/LayerAttrs.h"

namespace qelm {
namespace qelmc {

namespace {

using QELM::NodeLayerType;

// The record a convolution with merged activation t gets at level 4, if any.
std::optional<std::string> expectedRecord(NodeLayerType t, bool quantisedPath, unsigned int soc)
{
    if (t == QELM::LT_Unknown)
        return std::string("No FusedActivation type");
    if (t == QELM::LT_NoActivation)
        return std::nullopt;
    if (!quantisedPath)
        return std::nullopt;  // applied on the activation unit, or refused
    if (soc != 0)
        return t == QELM::LT_ReLU ? std::nullopt : std::optional<std::string>("Unsupported FusedActivation type");
    return std::string("FusedActivationNone: ACTIVATION_TYPE_LUT");
}

// The activation code the layer itself carries (0: none).
int ownActivationCode(QELM::NNLayer const* layer)
{
    if (!layer || !layer->getAttr())
        return 0;
    QELM::LayerAttr const* attr = layer->getAttr().get();
    if (auto const* conv = dynamic_cast<QELM::ConvAttr const*>(attr))
        return conv->fusedActivation;
    if (auto const* pool = dynamic_cast<QELM::PoolAttr const*>(attr))
        return pool->fusedActivation;
    if (auto const* basic = dynamic_cast<QELM::BasicAttr const*>(attr))
        return basic->fusedActivation;
    return 0;
}

// Whether clamping to the output codes 0..255 is exactly activation t: the
// code of 0.0 must be 0, and for ReLU6 the code of 6.0 at or past 255.
bool clampIsActivation(QELM::NNGraphNode const& node, NodeLayerType t)
{
    auto const* conv = node.attr().layer() ? dynamic_cast<QELM::ConvAttr const*>(node.attr().layer()->getAttr().get())
                                           : nullptr;
    if (!conv || conv->outputScales.empty() || conv->outputScales.size() != conv->outputZeroPoints.size())
        return false;
    for (std::size_t i = 0; i < conv->outputScales.size(); ++i) {
        double const scale = conv->outputScales[i];
        if (conv->outputZeroPoints[i] != 0 || !(scale > 0))
            return false;
        if (t == QELM::LT_ReLU6 && std::lround(6.0 / scale) < 255)
            return false;
    }
    return t == QELM::LT_ReLU || t == QELM::LT_ReLU6;
}

bool resolved(QELM::NNGraphNode const& node, NodeLayerType t, bool quantisedPath)
{
    // No activation merged: right only when the layer has none of its own.
    if (t == QELM::LT_Unknown)
        return ownActivationCode(node.attr().layer().get()) == 0;
    return quantisedPath && clampIsActivation(node, t);
}

} // namespace

std::vector<bool> resolvedActivationRecords(QELM::NNGraph const& graph, std::vector<std::string> const& records,
                                            bool quantisedPath, unsigned int soc)
{
    std::vector<bool> result(records.size(), false);
    auto const& order = graph.finalLinearNodes();
    if (!order)
        return result;
    std::vector<bool> flags;
    for (QELM::NNGraphNode const* node : *order) {
        if (!node || node->attr().type() != QELM::LT_Convolution)
            continue;
        NodeLayerType const t = node->attr().activationType();
        std::optional<std::string> const expected = expectedRecord(t, quantisedPath, soc);
        if (!expected)
            continue;
        if (flags.size() >= records.size() || records[flags.size()] != *expected)
            return result;
        flags.push_back(resolved(*node, t, quantisedPath));
    }
    return flags.size() == records.size() ? flags : result;
}

} // namespace qelmc
} // namespace qelm
