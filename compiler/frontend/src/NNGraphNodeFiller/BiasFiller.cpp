// Integer biases of the fixed-point path, one per output channel, at the
// accumulator's fractional length: float biases scaled by 2^w3 (no data
// path) or by 2^f with the node's bias fractional lengths, or the prepared
// bias file. A layer without a bias term gets zeros: the NPU reads a bias for
// every output channel.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "FixedPointFiles.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

using namespace fixedpoint;

namespace {

bool takesBias(NNGraphNode const& node)
{
    switch (node.attr().type()) {
    case LT_InnerProduct:
    case LT_Deconvolution: return true;
    // A synthetic convolution brings its own (zero) biases.
    case LT_Convolution: return !isConvolutionFakeLayer(node);
    default: return false;
    }
}

// The output channel count the weights give.
std::size_t biasCount(NNGraphNode const& node)
{
    auto const blob = node.attr().getBlobParam(0);
    std::size_t const entry = node.attr().type() == LT_Deconvolution ? 1 : 0;
    if (!blob->shape || blob->shape->size() <= entry || blob->shape->at(entry) < 0)
        refuse(node, "its weights have no output channel count");
    return static_cast<std::size_t>(blob->shape->at(entry));
}

// A scaled bias as a 64-bit integer; a value past its range is refused, not
// wrapped.
unsigned long toInteger(NNGraphNode const& node, double scaled, std::size_t channel)
{
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(scaled) || scaled >= kLimit || scaled < -kLimit)
        refuse(node, "the bias of output channel " + std::to_string(channel) +
                         " overflows a 64-bit integer at its fractional length");
    return static_cast<unsigned long>(static_cast<int64_t>(scaled));
}

} // namespace

void NNGraphNodeBiasFiller::run(NNGraphNode& node)
{
    if (!takesBias(node))
        return;
    if (needsBias(node)) {
        setBias(node);
        return;
    }
    std::size_t const count = biasCount(node);
    CompileBudget::charge(count, sizeof(unsigned long), layerNameOf(node), "the zero biases");
    node.attr().setBiasData(std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(count, 0ul)));
}

bool NNGraphNodeBiasFiller::needsBias(NNGraphNode const& node) const
{
    switch (node.attr().type()) {
    case LT_Convolution:
    case LT_Deconvolution: {
        auto const param = node.attr().getConvolutionParam();
        return param && param->biasTerm;
    }
    case LT_InnerProduct: {
        // The fully connected record holds nothing; the layer says it.
        auto const ip = std::dynamic_pointer_cast<InnerProductAttr>(node.attr().layer()->getAttr());
        return ip && ip->biasTerm;
    }
    default: return false;
    }
}

void NNGraphNodeBiasFiller::setBias(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    std::size_t const count = biasCount(node);
    Source const source = sourceFor(_dataPath);

    if (source == Source::PreparedFiles) {
        std::string const path = preparedFileName(_dataPath, layerNameOf(node), "_bias.bin");
        auto bias = readPrepared<NPUBiasFileData>(node, path);
        requireCount(node, path, bias->size(), count, "biases");
        for (std::size_t c = 0; c < count; ++c) {
            int64_t const b = static_cast<int64_t>(bias->value(static_cast<unsigned int>(c)));
            if (b < -kMaxBias || b > kMaxBias)
                refuse(node, "data file \"" + path + "\": the bias of output channel " + std::to_string(c) +
                                 " is " + std::to_string(b) + "; the NPU's arithmetic defines biases within +-2^40");
        }
        attr.setBiasData(bias);
        return;
    }

    auto const blob = attr.getBlobParam(1);
    if (blob->count != count || (count > 0 && blob->data == nullptr))
        refuse(node, "it has a bias term but " + std::to_string(blob->count) + " float biases for its " +
                         std::to_string(count) + " output channels");
    CompileBudget::charge(count, sizeof(unsigned long), layerNameOf(node), "the biases");
    auto bias = std::make_shared<NPUBiasMemoryData>();
    if (source == Source::Widths) {
        int const width = static_cast<int>(attr.quantizationWidth(3));
        for (std::size_t c = 0; c < count; ++c)
            bias->push_back(toInteger(node, std::trunc(std::ldexp(static_cast<double>(blob->data[c]), width)), c));
        attr.setBiasData(bias);
        return;
    }

    auto const& fractionalLengths = attr.fractionalLengthData();
    if (!fractionalLengths || fractionalLengths->getBiasFractionalLength().empty())
        refuse(node, "no bias fractional lengths to scale its biases with");
    std::vector<unsigned char> const& fls = fractionalLengths->getBiasFractionalLength();
    for (std::size_t c = 0; c < count; ++c) {
        int const f = static_cast<signed char>(fls.size() == 1 ? fls[0] : fls.at(c));
        // Single precision, as the fractional lengths were chosen for.
        float const scaled = blob->data[c] * static_cast<float>(std::ldexp(1.0, f));
        bias->push_back(toInteger(node, std::round(static_cast<double>(scaled)), c));
    }
    attr.setBiasData(bias);
}

} // namespace QELM
