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

namespace {

// Builds the error text from all three scales and the multiplier, then throws it as
// std::runtime_error; inside the filler chain this becomes a layer error for the node.
[[noreturn]] void refuseMultiplier(std::string const& layerName, float inputScale, float weightScale,
                                   float outputScale, float multiplier, char const* reason)
{
    std::ostringstream os;
    os << "layer " << layerName << ": requantisation multiplier " << multiplier << " from input scale " << inputScale
       << ", weight scale " << weightScale << " and output scale " << outputScale << " " << reason;
    throw std::runtime_error(os.str());
}

} // namespace

Requantization computeRequantization(std::string const& layerName, float inputScale, float weightScale,
                                     float outputScale)
{
    float realMultiplier = inputScale * weightScale / outputScale;
    // Zero or non-finite scales come from the model file, so they are refused
    // as input errors rather than asserted.
    if (!(realMultiplier > 0.f) || !std::isfinite(realMultiplier))
        refuseMultiplier(layerName, inputScale, weightScale, outputScale, realMultiplier,
                         "must be a positive finite number");
    // Doubles the multiplier at most seven times to bring it to at least 0.5. For example, 0.1
    // becomes 0.8 after three doublings, which gives slope round(204.8) = 205 and shift 3 + 8 =
    // 11, so 205 / 2048 ≈ 0.1001.
    int shift = 0;
    while (realMultiplier < 0.5f && shift < 7) {
        realMultiplier *= 2.f;
        ++shift;
    }
    double const scaled = realMultiplier * 256.0;
    // llround(scaled) <= 65535 exactly when scaled < 65535.5.
    if (!(scaled < std::numeric_limits<std::uint16_t>::max() + 0.5))
        refuseMultiplier(layerName, inputScale, weightScale, outputScale, realMultiplier,
                         "needs a slope above 65535");
    Requantization r;
    r.slope = static_cast<uint16_t>(std::llround(scaled));
    // The eight extra shift bits undo the factor 256 applied to the slope, so multipliers near 256
    // and above are refused. Below 2^-8 the seven-step cap leaves fewer significant slope bits;
    // for example, 0.001 gives slope 33 at shift 15.
    r.shift = static_cast<uint8_t>(shift + 8);
    return r;
}

Requantization computeFineRequantization(std::string const& layerName, char const* what, double multiplier)
{
    auto refuse = [&](char const* reason) {
        std::ostringstream os;
        os << "layer " << layerName << ": " << what << " multiplier " << multiplier << " " << reason;
        throw std::runtime_error(os.str());
    };
    if (!(multiplier > 0.0) || !std::isfinite(multiplier))
        refuse("must be a positive finite number");
    // Multipliers from 16384 up to just below 32768 take shift 0 and a slope equal to the rounded
    // multiplier, which still fits in 16 bits.
    if (!(multiplier < 32768.0))
        refuse("needs a slope above 65535");
    int shift = 0;
    double scaled = multiplier;
    while (scaled < 16384.0 && shift < 47) {
        scaled *= 2.0;
        ++shift;
    }
    if (scaled < 16384.0)
        refuse("is too small for a slope shift of at most 47");
    Requantization r;
    r.slope = static_cast<uint16_t>(std::llround(scaled));
    r.shift = static_cast<uint8_t>(shift);
    return r;
}

namespace {

// Smallest multiplier the fine rule carries: slope 2^14 at shift 47.
double const kSmallestFineMultiplier = std::ldexp(1.0, 14 - 47);

// Whether every weight of output channel `c` equals the weight zero point, so
// that the channel's accumulator is its bias alone.
bool channelIsConstant(ConvAttr const& conv, int c, unsigned int zeroPoint)
{
    std::vector<unsigned char> const& w = *conv.weights;
    std::size_t const channels = static_cast<std::size_t>(conv.outputChannels);
    std::size_t const perChannel = w.size() / channels;
    // A depthwise kernel holds one weight per channel and window position,
    // channel fastest when kernels are stored O,H,W,I.
    bool const depthwise = conv.group > 1 && conv.group == conv.outputChannels;
    bool const interleaved = depthwise && CompileOptions::GetInstance().kernelLayout != 0;
    for (std::size_t k = 0; k < perChannel; ++k) {
        // With 4 channels of 9 weights each, weight k of channel 2 sits at 4k + 2 when interleaved
        // and at 18 + k otherwise.
        std::size_t const i = interleaved ? k * channels + std::size_t(c) : std::size_t(c) * perChannel + k;
        if (w[i] != zeroPoint)
            return false;
    }
    return true;
}

} // namespace

// Validates the per-channel inputs, then gives each output channel a fine requantisation. When a
// channel's multiplier is below what the fine rule can carry, the requantisation is instead folded
// into its bias.
std::vector<ChannelRequantization> computeChannelRequantizations(std::string const& layerName, ConvAttr const& conv)
{
    std::size_t const channels = conv.outputChannels > 0 ? static_cast<std::size_t>(conv.outputChannels) : 0;
    auto refuse = [&](std::string const& text) { throw std::runtime_error("layer " + layerName + ": " + text); };
    // Every check refuses by throwing a runtime_error that names the layer. A non-positive
    // outputChannels counts as zero channels, so such a layer is always refused by one of the
    // first three checks.
    if (conv.weightScales.size() != channels)
        refuse(std::to_string(conv.weightScales.size()) + " weight scales for " + std::to_string(channels) +
               " output channels");
    if (conv.inputScales.empty() || conv.outputScales.empty())
        refuse("input or output scale missing");
    if (!conv.weights || channels == 0 || conv.weights->size() % channels != 0)
        refuse("weights do not divide into " + std::to_string(channels) + " output channels");
    if (conv.biases && !conv.biases->empty() && conv.biases->size() != channels)
        refuse(std::to_string(conv.biases->size()) + " biases for " + std::to_string(channels) + " output channels");
    float const in = conv.inputScales[0], out = conv.outputScales[0];
    std::vector<ChannelRequantization> result(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // The product in float, the division in double, as the source runtime forms it.
        double const m = double(in * conv.weightScales[c]) / double(out);
        std::string const what = "channel " + std::to_string(c) + " requantisation";
        // Only positive finite multipliers below 2^-33 take the folding path; zero, negative or
        // non-finite ones fall through to the fine rule, which refuses them.
        if (!(m >= kSmallestFineMultiplier) && m > 0.0 && std::isfinite(m)) {
            // Uses one zero point per channel when several are given, otherwise the single shared
            // one, or 0 when none is given.
            unsigned int const zp = conv.weightZeroPoints.empty()
                                        ? 0u
                                        : conv.weightZeroPoints[conv.weightZeroPoints.size() > 1 ? c : 0];
            if (!channelIsConstant(conv, static_cast<int>(c), zp)) {
                std::ostringstream os;
                os << "channel " << c << ": requantisation multiplier " << m << " (input scale " << in
                   << " x weight scale " << conv.weightScales[c] << " / output scale " << out
                   << ") is too small for a slope shift of at most 47, and the channel's weights are not constant";
                refuse(os.str());
            }
            int64_t const bias = conv.biases && !conv.biases->empty() ? (*conv.biases)[c] : 0;
            result[c].folded = true;
            // The folded channel keeps its requantised bias; for example, bias 1000 at m = 2^-34
            // rounds to 0. Slope 1 with shift 0 then passes that value through with multiplier 1.
            result[c].foldedBias = std::llround(double(bias) * m);
            result[c].r = Requantization{1, 0};
            continue;
        }
        result[c].r = computeFineRequantization(layerName, what.c_str(), m);
    }
    return result;
}

// Only convolution layers get slopes; every other node is left untouched.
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
    // at() throws std::out_of_range when a scale vector is empty, and the chain turns that into a
    // layer error just like the refusals.
    Requantization const r =
        computeRequantization(name, conv->inputScales.at(0), conv->weightScales.at(0), conv->outputScales.at(0));
    QELM_ONDEVICE_LOG("setScale", " slope_data(%d), slope_shift(%d)", static_cast<int>(r.slope),
                      static_cast<int>(r.shift));

    // Charges the budget for one slope and one shift byte per output channel before allocating
    // them. A negative channel count charges nothing, and the loop below then adds no entries.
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
        // The bias copy is made only at the first folded channel, so a layer with no folded
        // channel keeps its bias data object unchanged.
        if (!bias) {
            auto const* filled = dynamic_cast<NPUBiasMemoryData const*>(node.attr().biasData().get());
            // The existing biases must be an NPUBiasMemoryData holding one value per channel;
            // otherwise there is nowhere to write the folded values.
            if (filled == nullptr || filled->size() != channels.size())
                throw std::runtime_error("layer " + node.attr().layer()->getName() +
                                         ": a folded channel needs the biases filled first");
            bias = std::make_shared<NPUBiasMemoryData>(filled->values());
        }
        bias->set(c, static_cast<unsigned long>(channels[c].foldedBias));
    }
    // Slope and shift vectors are set for every channel, including folded ones, which carry slope
    // 1 and shift 0.
    if (bias)
        node.attr().setBiasData(bias);
    node.attr().setSlopeData(slope);
    node.attr().setSlopeShiftData(slopeShift);
}

} // namespace QELM
