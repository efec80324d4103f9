// On-device shift filler: the quantised path needs no output shift, so every
// output channel gets 0.
#include <stdexcept>
#include <string>

#include "CompileBudget.h"
#include "NNGraphQuantFiller.h"
#include "NPUData.h"
#include "OnDeviceLayer.h"

namespace QELM {

void NNGraphNodeShiftONFiller::run(NNGraphNode& node)
{
    if (needsShift(node))
        setShift(node);
}

bool NNGraphNodeShiftONFiller::needsShift(NNGraphNode const& node) const
{
    // Only layers of type "Convolution" get shifts on this path.
    return layerTypeIs(node, "Convolution");
}

void NNGraphNodeShiftONFiller::setShift(NNGraphNode& node)
{
    auto const conv = layerAttrOf<ConvAttr>(node);
    // A negative depth is rejected before it is cast to uint64_t for the budget, where it would
    // become huge.
    if (conv->outputChannels < 0)
        throw std::runtime_error("layer " + node.attr().layer()->getName() + ": negative output depth " +
                                 std::to_string(conv->outputChannels));
    // One byte per channel is charged, matching the single zero byte pushed for each channel
    // below.
    CompileBudget::charge(static_cast<uint64_t>(conv->outputChannels), 1, node.attr().layer()->getName(),
                          "the shifts");
    auto shift = std::make_shared<NPUShiftMemoryData>();
    // Zero output channels leave the shift data empty.
    for (int c = 0; c < conv->outputChannels; ++c)
        shift->push_back(0);
    node.attr().setShiftData(shift);
}

} // namespace QELM
