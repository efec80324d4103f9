// Zero-point filler: with zero-point quantisation (type 2) the input, weight
// and output zero points of convolutions, and the input zero point of
// poolings and padding layers, go to the node.
#include <stdexcept>

#include "CompileOptions.h"
#include "NNGraphQuantFiller.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"

namespace QELM {

void NNGraphNodeZeroPointFiller::run(NNGraphNode& node)
{
    if (needsZeroPoint(node))
        setZeroPoint(node);
}

bool NNGraphNodeZeroPointFiller::needsZeroPoint(NNGraphNode const&) const
{
    // The node is not consulted: every node qualifies exactly when the global quantizationType
    // option is 2.
    return CompileOptions::GetInstance().quantizationType == 2;
}

void NNGraphNodeZeroPointFiller::setZeroPoint(NNGraphNode& node)
{
    switch (node.attr().type()) {
    case LT_Convolution: {
        auto const conv = layerAttrOf<ConvAttr>(node);
        std::vector<unsigned int> const inputZPs = conv->inputZeroPoints;
        std::vector<unsigned int> const weightZPs = conv->weightZeroPoints;
        std::vector<unsigned int> const outputZPs = conv->outputZeroPoints;
        // Only the first entry of each list reaches the node, which holds one input, one weight
        // and one output zero point.
        QELM_ONDEVICE_LOG("setZeroPoint", " Conv_2D inputZP size: %zu, value: %d\n", inputZPs.size(),
                          static_cast<int>(inputZPs.at(0)));
        QELM_ONDEVICE_LOG("setZeroPoint", " Conv_2D weightZP size: %zu, value: %d \n", weightZPs.size(),
                          static_cast<int>(weightZPs.at(0)));
        QELM_ONDEVICE_LOG("setZeroPoint", " Conv_2D outputZP size: %zu, value: %d \n", outputZPs.size(),
                          static_cast<int>(outputZPs.at(0)));
        node.attr().setInputZeroPoint(inputZPs[0]);
        node.attr().setWeightZeroPoint(weightZPs[0]);
        node.attr().setOutputZeroPoint(outputZPs[0]);
        break;
    }
    case LT_Pooling: {
        auto const pool = layerAttrOf<PoolAttr>(node);
        std::vector<unsigned int> const inputZPs = pool->inputZeroPoints;
        QELM_ONDEVICE_LOG("setZeroPoint", " Pooling inputZP size: %zu, value: %d \n", inputZPs.size(),
                          static_cast<int>(inputZPs.at(0)));
        QELM_ASSERT((inputZPs.size() != 0) && "There is no input ZeroPoint.");
        node.attr().setInputZeroPoint(inputZPs[0]);
        break;
    }
    case LT_AsymmetricPad: {
        // The padding it adds must read as zero: the input zero point.
        auto const pad = layerAttrOf<AsymmetricPadAttr>(node);
        std::vector<unsigned int> const inputZPs = pad->input.zeroPoints;
        // An empty list is raised as std::runtime_error naming the layer, rather than indexed.
        if (inputZPs.empty())
            throw std::runtime_error("layer '" + node.attr().layer()->getName() +
                                     "' (AsymmetricPad) has no input zero point to pad with");
        node.attr().setInputZeroPoint(inputZPs[0]);
        break;
    }
    // Other layer types are left without zero points.
    default:
        break;
    }
}

} // namespace QELM
