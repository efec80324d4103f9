// Folds an activation layer into the convolution, deconvolution or fully
// connected layer that produces its only input: the NPU applies the
// activation as that operation writes its output, so the activation node
// goes and the producer records its type. ReLU and PReLU also give the
// producer one slope and slope shift per output channel.
#include "CompileBudget.h"
#include "NNGraphFilter.h"
#include "NNGraphFixedPointFiller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Configuration.h"
#include "NNGraph.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

bool isActivationProducer(NodeLayerType type)
{
    return type == LT_Convolution || type == LT_Deconvolution || type == LT_InnerProduct;
}

std::string describe(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return "layer '" + layer->getName() + "' (" + layer->getType() + ")";
}

// A float as an unsigned 32-bit number: negative and NaN give 0, too large
// saturates (a plain conversion of either is undefined).
uint32_t toUnsigned(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 4294967296.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// Output channels of the producer: its weight blob is O,I,H,W, a
// deconvolution's I,O,H,W, a fully connected layer's [outputs, inputs, 1, 1].
std::size_t producerChannels(NNGraphAttribute const& producer)
{
    auto const blob = producer.getBlobParam(0);
    QELM_ASSERT(blob != nullptr && blob->shape != nullptr);
    std::size_t const entry = producer.type() == LT_Deconvolution ? 1 : 0;
    QELM_ASSERT(blob->shape->size() > entry);
    int const channels = (*blob->shape)[entry];
    QELM_ASSERT(channels >= 0);
    return static_cast<std::size_t>(channels);
}

// One fraction-bit budget per channel: the PReLU's output fractional lengths.
std::vector<int8_t> outputFractionalLengths(std::string const& dataPath, NNGraphNode const& prelu,
                                            std::size_t channels)
{
    std::string const path = preparedFileName(dataPath, prelu.attr().layer()->getName(), "_out_fl.bin");
    std::vector<int8_t> fls;
    try {
        from_file(path, fls);
    } catch (std::exception const& e) {
        throw std::runtime_error(describe(prelu) + ": cannot read its output fractional lengths: " + e.what());
    }
    if (fls.size() != channels)
        throw std::runtime_error(describe(prelu) + ": " + path + " holds " + std::to_string(fls.size()) +
                                 " output fractional lengths, expected one per output channel (" +
                                 std::to_string(channels) + ")");
    return fls;
}

} // namespace

void calcReLUSlope(float slope, ReLUSlope* out, unsigned int maxShift)
{
    QELM_ASSERT(out != nullptr);
    out->denominator = 1;
    out->numerator = toUnsigned(std::floor(slope));
    out->shift = 0;
    while (true) {
        float integral = 0.0f;
        float const fraction = std::modf(static_cast<float>(out->denominator) * slope, &integral);
        if (fraction / static_cast<float>(out->denominator) < 0.00001f || out->shift >= maxShift) {
            out->numerator = toUnsigned(integral);
            return;
        }
        out->denominator *= 2;
        out->shift += 1;
        if (out->shift == 31)
            return;
    }
}

bool MergeActivationFilter::isInActivationList(NNGraphNode const& node) const
{
    return LayerList::isInActivationLayerList(node.attr().type());
}

// The producer must feed nothing else: the NPU applies a merged activation to
// the one buffer the producer writes, which its other consumers would read too.
bool MergeActivationFilter::canHaveActivation(NNGraphNode const& node) const
{
    return node.prev().size() == 1 && isActivationProducer(node.prev()[0]->attr().type()) &&
           node.prev()[0]->next().size() == 1;
}

bool MergeActivationFilter::needsFilter(NNGraphNode const& node) const
{
    return isInActivationList(node) && canHaveActivation(node);
}

void MergeActivationFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* node : candidates) {
        working(node);
        NNGraphNode* producer = node->firstPrev();
        NNGraphAttribute& prevAttr = producer->attr();
        // Two activations reading one producer: it can apply only one.
        if (prevAttr.hasActivation())
            throw std::runtime_error(describe(*node) + ": " + describe(*producer) +
                                     " already applies another activation merged into it");
        NodeLayerType const type = node->attr().type();
        prevAttr.setActivationType(type);
        if (type == LT_PReLU) {
            setSlope(node, prevAttr);
            setSlopeShift(node, prevAttr);
        } else if (type == LT_ReLU) {
            std::size_t const channels = producerChannels(prevAttr);
            CompileBudget::charge(channels, sizeof(unsigned int) + 1, producer->attr().layer()->getName(),
                                  "the identity slopes");
            prevAttr.setSlopeData(std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(channels, 1u)));
            auto shifts = std::make_shared<NPUShiftMemoryData>();
            for (std::size_t c = 0; c < channels; ++c)
                shifts->push_back(0);
            prevAttr.setSlopeShiftData(shifts);
        }
    }
    // One unlinking for all: levels and columns are re-assigned once.
    removeAll(graph, candidates);
}

void MergeActivationFilter::setSlope(NNGraphNode* node, NNGraphAttribute& prevAttr) const
{
    QELM_ASSERT(node->attr().type() == LT_PReLU);
    // Without prepared files there are no fractional lengths to scale the
    // slopes by; a slope of 1 would silently turn the PReLU into nothing.
    if (_dataPath.empty() || Configuration::FRONTEND_USE_QUANTIZED_INPUT)
        throw std::runtime_error(describe(*node) + ": a PReLU merged on the fixed-point path needs the prepared "
                                 "files of a data path (quantised input off) for its slopes");

    auto const* attr = dynamic_cast<PReLUAttr const*>(node->attr().layer()->getAttr().get());
    if (attr == nullptr || attr->slopes.empty())
        throw std::runtime_error(describe(*node) + ": it has no slopes");
    std::size_t const channels = producerChannels(prevAttr);
    if (attr->slopes.size() != 1 && attr->slopes.size() != channels)
        throw std::runtime_error(describe(*node) + ": it has " + std::to_string(attr->slopes.size()) +
                                 " slopes, expected 1 or one per output channel (" + std::to_string(channels) + ")");
    std::vector<int8_t> const fls = outputFractionalLengths(_dataPath, *node, channels);

    CompileBudget::charge(channels, sizeof(unsigned int) + 1, node->attr().layer()->getName(), "the slopes");
    auto slopes = std::make_shared<NPUSlopeMemoryData>();
    auto shifts = std::make_shared<NPUShiftMemoryData>();
    for (std::size_t c = 0; c < channels; ++c) {
        float const slope = attr->slopes.size() == 1 ? attr->slopes[0] : attr->slopes[c];
        // The NPU multiplies by an unsigned numerator.
        if (!std::isfinite(slope) || slope < 0.0f)
            throw std::runtime_error(describe(*node) + ": slope " + std::to_string(slope) + " of channel " +
                                     std::to_string(c) + " cannot be held: slopes must be finite and >= 0");
        // Past 8 fraction bits more than the output's own, the extra bits fall
        // below the output's resolution.
        unsigned int const maxShift = static_cast<unsigned int>(std::clamp(fls[c] + 8, 0, 30));
        ReLUSlope s;
        calcReLUSlope(slope, &s, maxShift);
        slopes->push_back(s.numerator);
        shifts->push_back(static_cast<unsigned char>(s.shift));
    }
    prevAttr.setSlopeData(slopes);
    _pendingShifts = shifts;
}

void MergeActivationFilter::setSlopeShift(NNGraphNode* node, NNGraphAttribute& prevAttr) const
{
    QELM_ASSERT(node->attr().type() == LT_PReLU);
    QELM_ASSERT(_pendingShifts != nullptr);
    prevAttr.setSlopeShiftData(_pendingShifts);
    _pendingShifts.reset();
}

void MergeActivationFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " will be merged");
}

} // namespace QELM
