// On-device bias filler: the model's 32-bit biases, widened to 64 bits. A
// convolution without a bias term adds 0, which the NPU still needs written
// out, one per output channel.
#include <stdexcept>
#include <vector>

#include "CompileBudget.h"
#include "NNGraphQuantFiller.h"
#include "NPUMemoryData.h"
#include "OnDeviceLayer.h"

namespace QELM {

void NNGraphNodeBiasONFiller::run(NNGraphNode& node)
{
    if (needsBias(node))
        setBias(node);
}

bool NNGraphNodeBiasONFiller::needsBias(NNGraphNode const& node) const
{
    if (!layerTypeIs(node, "Convolution"))
        return false;
    return node.attr().getConvolutionParam() != nullptr;
}

void NNGraphNodeBiasONFiller::setBias(NNGraphNode& node)
{
    auto const param = node.attr().getConvolutionParam();
    if (!param->biasTerm) {
        if (param->outputDepth <= 0)
            throw std::runtime_error("layer " + node.attr().layer()->getName() + ": no output channels to bias");
        CompileBudget::charge(static_cast<uint64_t>(param->outputDepth), sizeof(unsigned long),
                              node.attr().layer()->getName(), "the zero biases");
        node.attr().setBiasData(
            std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(static_cast<std::size_t>(param->outputDepth), 0)));
        return;
    }
    auto const conv = layerAttrOf<ConvAttr>(node);
    if (!conv->biases)
        throw std::runtime_error("layer " + node.attr().layer()->getName() + ": bias term set but no bias values");
    CompileBudget::charge(conv->biases->size(), sizeof(unsigned long), node.attr().layer()->getName(),
                          "the widened biases");
    auto bias = std::make_shared<NPUBiasMemoryData>();
    // Negative biases stay two's complement in 64 bits.
    for (int32_t b : *conv->biases)
        bias->push_back(static_cast<unsigned long>(static_cast<int64_t>(b)));
    node.attr().setBiasData(bias);
}

} // namespace QELM
