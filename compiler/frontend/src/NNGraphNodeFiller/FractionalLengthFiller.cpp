// Fractional lengths of the fixed-point path: read from the prepared files
// (one signed byte per channel) and attached to the node, where the shift,
// bias, kernel and multiple-input fillers after it find them. Nodes that pass
// values on unchanged read none; an element-wise operation takes its inputs'
// fractional lengths from its producers, looking through such nodes.
#include <algorithm>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "Compilation.h"
#include "FixedPointFiles.h"
#include "LayerKindTraits.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

using namespace fixedpoint;

namespace {

bool isMaxPooling(NNGraphNode const& node)
{
    return node.attr().type() == LT_Pooling && node.attr().getPoolingParam()->method == 0;
}

bool isActivation(NodeLayerType t) { return kindTraits(t).translation == kind::Translation::Rectifier; }

// Entries of a convolution-like node's weight fractional lengths, as the
// kernel filler reads them: one per (output, input) channel pair, one per
// output channel for a depthwise convolution, one per input channel for a
// grouped deconvolution.
std::size_t weightFractionalLengthCount(NNGraphNode const& node)
{
    auto const blob = node.attr().getBlobParam(0);
    std::vector<int> const& s = *blob->shape;
    if (s.size() < 2 || s[0] < 0 || s[1] < 0)
        refuse(node, "its weights have no shape");
    auto const conv = std::dynamic_pointer_cast<ConvAttr>(node.attr().layer()->getAttr());
    unsigned int const group = conv && conv->group > 1 ? static_cast<unsigned int>(conv->group) : 1u;
    std::size_t const d0 = static_cast<std::size_t>(s[0]), d1 = static_cast<std::size_t>(s[1]);
    switch (node.attr().type()) {
    case LT_Convolution: return group > 1 && group == d0 ? d0 : d0 * d1;
    case LT_Deconvolution: return group > 1 ? d0 : d0 * d1;
    default: return d0 * inputChannels(node);  // fully connected: O × input channels
    }
}

} // namespace

std::vector<unsigned char> resolveOutputFractionalLengths(NNGraphNode const& node)
{
    auto const& own = node.attr().fractionalLengthData();
    if (own && !own->getOutFractionalLength().empty())
        return own->getOutFractionalLength();
    NodeLayerType const type = node.attr().type();
    if (type == LT_Concat) {
        std::vector<unsigned char> joined;
        for (NNGraphNode const* p : node.prev()) {
            std::vector<unsigned char> const part = resolveOutputFractionalLengths(*p);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        if (!joined.empty())
            return joined;
    } else if (kindTraits(type).keepsScale && node.firstPrev()) {
        // Max pooling, padding and these activations keep their input's scale.
        return resolveOutputFractionalLengths(*node.firstPrev());
    }
    refuse(node, "its output fractional lengths are not known: no fractional-length file was read for it and it "
                 "does not pass on another layer's");
}

void NNGraphNodeFractionalLengthFiller::run(NNGraphNode& node)
{
    if (needsFractionLength(node))
        setFractionLength(node);
}

bool NNGraphNodeFractionalLengthFiller::needsFractionLength(NNGraphNode const& node) const
{
    kind::Traits const& traits = kindTraits(node.attr().type());
    if (Configuration::FRONTEND_USE_QUANTIZED_INPUT)
        return traits.lookUpTable;
    switch (traits.fractionalLength) {
    case kind::FractionalLength::None: return false;
    case kind::FractionalLength::WithWeights: return hasOwnWeights(node);
    case kind::FractionalLength::Pooling: return node.attr().getPoolingParam()->method <= 2;
    case kind::FractionalLength::Output:
    case kind::FractionalLength::ProducersOrOwn:
    case kind::FractionalLength::Eltwise: break;
    }
    return true;
}

void NNGraphNodeFractionalLengthFiller::setFractionLength(NNGraphNode& node)
{
    Source const source = sourceFor(_dataPath);
    if (source == Source::Widths)
        return;
    std::string const name = layerNameOf(node);
    auto const file = [&](char const* suffix) { return preparedFileName(_dataPath, name, suffix); };
    NNGraphAttribute& attr = node.attr();

    // One output fractional length per channel, whichever files are read.
    auto readOutput = [&]() {
        std::string const out = file("_out_fl.bin");
        auto data = readPrepared<NPUFractionalLengthFileData>(node, out);
        requireCount(node, out, data->getOutFractionalLength().size(), outputChannels(node),
                     "output fractional lengths");
        return data;
    };

    if (source == Source::PreparedFiles) {
        std::string const in = file("_in_fl.bin"), out = file("_out_fl.bin");
        auto data = readPrepared<NPUFractionalLengthFileData>(node, in, out);
        requireCount(node, in, data->getInFractionalLength(0).size(), inputChannels(node), "input fractional lengths");
        requireCount(node, out, data->getOutFractionalLength().size(), outputChannels(node),
                     "output fractional lengths");
        attr.setFractionalLengthData(data);
        return;
    }

    NNGraphNode const* first = node.firstPrev();
    NodeLayerType const firstType = first ? first->attr().type() : LT_Unknown;
    switch (kindTraits(attr.type()).fractionalLength) {
    case kind::FractionalLength::Output: attr.setFractionalLengthData(readOutput()); return;
    case kind::FractionalLength::WithWeights: {
        std::string const out = file("_out_fl.bin"), weight = file("_weight_fl.bin"), bias = file("_bias_fl.bin");
        auto data = readPrepared<NPUFractionalLengthFileData>(node, out, weight, bias);
        std::size_t const channels = outputChannels(node);
        requireCount(node, out, data->getOutFractionalLength().size(), channels, "output fractional lengths");
        requireCount(node, weight, data->getWeightFractionalLength().size(), weightFractionalLengthCount(node),
                     "weight fractional lengths");
        // One bias fractional length per output channel, or one for all.
        std::size_t const biasCount = data->getBiasFractionalLength().size();
        if (biasCount != 1)
            requireCount(node, bias, biasCount, channels, "bias fractional lengths");
        attr.setFractionalLengthData(data);
        fixupOutputFractionLengthIfNeeded(node);
        return;
    }
    case kind::FractionalLength::ProducersOrOwn:
        // Behind an activation or a concatenation the scale is the producer's.
        if (isActivation(firstType) || firstType == LT_Concat || (first && isMaxPooling(*first)))
            return;
        attr.setFractionalLengthData(readOutput());
        return;
    case kind::FractionalLength::Pooling: {
        uint32_t const method = attr.getPoolingParam()->method;
        if (method == 1 || method == 2) {
            attr.setFractionalLengthData(readOutput());
            return;
        }
        if (firstType == LT_AsymmetricPad || firstType == LT_ReLU || firstType == LT_PReLU || firstType == LT_Concat)
            return;
        attr.setFractionalLengthData(readOutput());
        fixupOutputFractionLengthIfNeeded(node);
        return;
    }
    case kind::FractionalLength::Eltwise: {
        auto data = readOutput();
        std::size_t const inputs = node.prev().size();
        if (inputs < 2 || inputs > 4)
            refuse(node, "an element-wise operation needs two to four producers, it has " + std::to_string(inputs));
        std::size_t const depth = inputChannels(node);
        for (std::size_t k = 0; k < inputs; ++k) {
            NNGraphNode const& producer = *node.prev()[k];
            std::vector<unsigned char> const fls = resolveOutputFractionalLengths(producer);
            if (fls.size() != depth)
                refuse(node, "input " + std::to_string(k) + " (layer \"" + layerNameOf(producer) + "\") has " +
                                 std::to_string(fls.size()) + " output fractional lengths, the element-wise "
                                 "operation's input depth is " + std::to_string(depth));
            data->getInFractionalLength(static_cast<unsigned int>(k)) = fls;
        }
        attr.setFractionalLengthData(data);
        return;
    }
    case kind::FractionalLength::None: return;
    }
}

void NNGraphNodeFractionalLengthFiller::fixupOutputFractionLengthIfNeeded(NNGraphNode& node)
{
    if (CompileOptions::GetInstance().socType != SOC0)
        return;
    bool const feedsEltwise = std::any_of(node.next().begin(), node.next().end(),
                                          [](NNGraphNode const* n) { return n->attr().type() == LT_Eltwise; });
    auto const& data = node.attr().fractionalLengthData();
    if (!feedsEltwise || !data || data->getOutFractionalLength().empty())
        return;
    // Compared as signed: the smallest fractional length is the widest range,
    // so every channel stays representable.
    std::vector<unsigned char>& out = data->getOutFractionalLength();
    unsigned char const smallest = *std::min_element(out.begin(), out.end(), [](unsigned char a, unsigned char b) {
        return static_cast<signed char>(a) < static_cast<signed char>(b);
    });
    // A convolution's shifts follow the lowered lengths (the shift filler);
    // a pooling has no shift, so its values would stay at the old ones.
    bool const uniform = std::all_of(out.begin(), out.end(), [smallest](unsigned char f) { return f == smallest; });
    if (!uniform && node.attr().type() == LT_Pooling)
        throw std::runtime_error("on SOC0 an element-wise operation reads one fractional length per producer, and "
                                 "this pooling's output has several with no shift to bring them to one");
    std::fill(out.begin(), out.end(), smallest);
}

} // namespace QELM
