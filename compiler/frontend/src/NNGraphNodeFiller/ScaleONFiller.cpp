// On-device scale filler: the output requantisation multiplier
// input scale × weight scale / output scale as a per-channel slope and slope
// shift, multiplier ≈ slope / 2^shift. Per-tensor weights give every channel
// the same slope; weights with a scale per output channel give each channel
// its own, with the finer rule of the add rescale, since their multipliers
// spread over many powers of two.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "CompileBudget.h"
#include "CompileOptions.h"
#include "NNGraphQuantFiller.h"
#include "nnmodel/LayerAttrs.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "OnDeviceLayer.h"
#include "OnDeviceLog.h"

namespace QELM {


void NNGraphNodeScaleONFiller::run(NNGraphNode& node)
{
    if (needsScale(node))
        setScale(node);
}

bool NNGraphNodeScaleONFiller::needsScale(NNGraphNode const& node) const
{
    return layerTypeIs(node, "Convolution");
}

void NNGraphNodeScaleONFiller::setScale(NNGraphNode& node)
{
    auto const conv = layerAttrOf<ConvAttr>(node);
    std::string const& name = node.attr().layer()->getName();
    if (conv->weightScales.size() > 1) {
        setChannelScales(node, *conv);
        return;
    }
    Requantization const r =
        computeRequantization(name, conv->inputScales.at(0), conv->weightScales.at(0), conv->outputScales.at(0));
    QELM_ONDEVICE_LOG("setScale", " slope_data(%d), slope_shift(%d)", static_cast<int>(r.slope),
                      static_cast<int>(r.shift));

    CompileBudget::charge(static_cast<uint64_t>(std::max(conv->outputChannels, 0)), sizeof(unsigned int) + 1, name,
                          "the slopes and slope shifts");
    auto slope = std::make_shared<NPUSlopeMemoryData>();
    auto slopeShift = std::make_shared<NPUShiftMemoryData>();
    for (int c = 0; c < conv->outputChannels; ++c) {
        slope->push_back(r.slope);
        slopeShift->push_back(r.shift);
    }
    node.attr().setSlopeData(slope);
    node.attr().setSlopeShiftData(slopeShift);
}

// A folded channel's bias becomes its requantised value, so the bias filler
// must have run before.
void NNGraphNodeScaleONFiller::setChannelScales(NNGraphNode& node, ConvAttr const& conv)
{
    std::string const& name = node.attr().layer()->getName();
    // The requantisations, slopes and slope shifts, and a copy of the biases.
    CompileBudget::charge(conv.weightScales.size(),
                          sizeof(ChannelRequantization) + sizeof(unsigned int) + 1 + sizeof(unsigned long), name,
                          "the per-channel requantisations");
    std::vector<ChannelRequantization> const channels = computeChannelRequantizations(name, conv);
    auto slope = std::make_shared<NPUSlopeMemoryData>();
    auto slopeShift = std::make_shared<NPUShiftMemoryData>();
    std::shared_ptr<NPUBiasMemoryData> bias;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        slope->push_back(channels[c].r.slope);
        slopeShift->push_back(channels[c].r.shift);
        if (!channels[c].folded)
            continue;
        if (!bias) {
            auto const* filled = dynamic_cast<NPUBiasMemoryData const*>(node.attr().biasData().get());
            if (filled == nullptr || filled->size() != channels.size())
                throw std::runtime_error("layer " + node.attr().layer()->getName() +
                                         ": a folded channel needs the biases filled first");
            bias = std::make_shared<NPUBiasMemoryData>(filled->values());
        }
        bias->set(c, static_cast<unsigned long>(channels[c].foldedBias));
    }
    if (bias)
        node.attr().setBiasData(bias);
    node.attr().setSlopeData(slope);
    node.attr().setSlopeShiftData(slopeShift);
}

} // namespace QELM
