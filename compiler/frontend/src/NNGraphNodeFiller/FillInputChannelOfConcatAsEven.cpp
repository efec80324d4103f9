// On SOC1 to SOC3 every input of a concatenation between ungrouped
// convolutions must have an even channel count. An odd producer gets one more
// output channel that computes 0 (zero filter, zero bias), the buffer and
// slices grow to match, and each consumer reads the extra channels with zero
// weights, so the consumers compute what they did before.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "CompileOptions.h"
#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphConcatFixupFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

using Kernel = NN::Kernel::View<signed char>;
using KernelView = NN::Kernel::BinMemoryView<signed char>;

// Convolutions and deconvolutions whose layer attribute is a ConvAttr with group 1. Any other
// layer, or one without a ConvAttr, does not count, and then needsFill leaves the concatenation
// alone.
bool isUngroupedConvolution(NNGraphNode const* node)
{
    NodeLayerType const t = node->attr().type();
    if (t != LT_Convolution && t != LT_Deconvolution)
        return false;
    auto const conv = std::dynamic_pointer_cast<ConvAttr>(node->attr().layer()->getAttr());
    return conv != nullptr && conv->group == 1;
}

// Entry 1 of the graph attribute's first output shape, read as N,C,…; at() throws if the shape is
// shorter.
int channelsOf(NNGraphNode const& node) { return node.attr().getOutputShape(0).at(1); }

// Built here and thrown by the callers. It names both the concatenation and the layer that blocks
// the change.
std::runtime_error refusal(NNGraphNode const& concat, NNGraphNode const& layer, std::string const& problem)
{
    return std::runtime_error("cannot give concatenation " + concat.graphName() +
                              " even input channels: layer " + layer.graphName() + " " + problem);
}

// The index of the channel entry of a stored shape (N,C,H,W, N,H,W,C or N,C).
std::size_t channelAxis(std::vector<int> const& stored)
{
    // Only a 4-entry shape under a non-zero shapeLayout keeps channels last (N,H,W,C → entry 3). A
    // 2-entry N,C shape, or the default layout, uses entry 1; for example, {1,32,14,14} under the
    // default layout gets entry 1.
    return stored.size() == 4 && CompileOptions::GetInstance().shapeLayout != 0 ? 3 : 1;
}

// The stored shape is taken by value, so the layer's own shape map is not changed; only the
// returned copy carries the new channel count.
std::vector<int> withChannels(std::vector<int> stored, int channels)
{
    stored.at(channelAxis(stored)) = channels;
    return stored;
}

// The graph attribute's output shape 0 is rebuilt from the layer's stored shape of its first
// output blob. Every other entry keeps the model's stored value and order.
void setOutputChannels(NNGraphNode& node, int channels)
{
    NNLayer& layer = *node.attr().layer();
    node.attr().setOutputShape(withChannels(layer.getShapeMap()[layer.getOutputs().at(0)], channels), 0);
}

// The same as above for the input `index`: the stored shape of the layer's input blob at that
// position, with only its channel entry replaced.
void setInputChannels(NNGraphNode& node, unsigned int index, int channels)
{
    NNLayer& layer = *node.attr().layer();
    node.attr().setInputShape(withChannels(layer.getShapeMap()[layer.getInputs().at(index)], channels), index);
}

// The input of `concat` that `producer` writes.
unsigned int inputIndexOf(NNGraphNode const& concat, NNGraphNode const& producer)
{
    // The first input position of the concatenation whose blob the producer writes. If none
    // matches, the refusal is thrown.
    auto const& inputs = concat.attr().layer()->getInputs();
    auto const& outputs = producer.attr().layer()->getOutputs();
    for (std::size_t j = 0; j < inputs.size(); ++j)
        if (std::find(outputs.begin(), outputs.end(), inputs[j]) != outputs.end())
            return static_cast<unsigned int>(j);
    throw refusal(concat, producer, "writes none of the blobs it reads");
}

// A per-output-channel block of `channels` × k entries grows by k entries
// made by `extra` from the last channel's; an empty block stays empty.
template <typename T, typename Extra>
std::vector<T> grownBlock(std::vector<T> const& block, std::size_t channels, Extra extra, NNGraphNode const& concat,
                          NNGraphNode const& producer, char const* what)
{
    // An empty block means the producer carries no such data, so it stays empty. For example, 6
    // values for 3 channels give k = 2, and extra(block[4]) and extra(block[5]) are appended,
    // making 8 values.
    if (block.empty())
        return block;
    if (channels == 0 || block.size() % channels != 0)
        throw refusal(concat, producer,
                      "has " + std::to_string(block.size()) + " " + what + " values for " + std::to_string(channels) +
                          " output channels; they cannot be padded per channel");
    std::size_t const k = block.size() / channels;
    std::vector<T> out = block;
    for (std::size_t j = 0; j < k; ++j)
        out.push_back(extra(block[block.size() - k + j]));
    return out;
}

// Copies the view's values in index order, so grownBlock can work on a plain vector.
template <typename T>
std::vector<T> valuesOf(NN::Bias::View<T> const& view)
{
    std::vector<T> out;
    for (std::size_t i = 0; i < view.size(); ++i)
        out.push_back(view.value(static_cast<unsigned int>(i)));
    return out;
}

template <typename T>
std::vector<T> valuesOf(NN::Slope::View<T> const& view)
{
    std::vector<T> out;
    for (std::size_t i = 0; i < view.size(); ++i)
        out.push_back(view.value(static_cast<unsigned int>(i)));
    return out;
}

// Wraps the grown bytes in new shift memory data, one push per byte, in order.
std::shared_ptr<NPUShiftMemoryData> shiftBlock(std::vector<unsigned char> const& bytes)
{
    auto out = std::make_shared<NPUShiftMemoryData>();
    for (unsigned char b : bytes)
        out->push_back(b);
    return out;
}

// Ignores the last channel's value, so the added channel gets 0 (used for the bias and the slope
// shift).
template <typename T>
T zero(T) { return T(0); }

// Repeats the last channel's value for the added channel (used for shifts and fractional lengths).
template <typename T>
T same(T v) { return v; }

// One more output channel on `producer`, computing 0, in everything it
// carries per output channel.
void padProducer(NNGraphNode& producer, NNGraphNode const& concat)
{
    NNGraphAttribute& attr = producer.attr();
    std::size_t const channels = static_cast<std::size_t>(channelsOf(producer));

    std::shared_ptr<Kernel> const& kernel = attr.kernelData();
    // fillChannelAndKernel has already refused producers without a kernel or with a filter count
    // other than their channel count.
    QELM_ASSERT(kernel != nullptr && kernel->shape().o == channels);
    NN::Kernel::Shape const old = kernel->shape();
    // The grown kernel is held densely, whatever form the old one had.
    CompileBudget::charge(uint64_t(old.o + 1) * old.i * old.h * old.w, 1, attr.layer()->getName(),
                          "the padded kernel");
    // The per-channel blocks below, copied one channel longer: a bias, a
    // slope, up to two shift bytes, a slope shift and three fractional lengths.
    CompileBudget::charge(uint64_t(channels) + 1, sizeof(unsigned long) + sizeof(unsigned int) + 2 + 1 + 3,
                          attr.layer()->getName(), "the padded per-channel data");
    std::vector<signed char> values;
    kernel->readAll(values);
    // The new view is OIHW, so the i·h·w zeros appended at the end form the added last filter. For
    // example, a 3,8,3,3 kernel has 216 values; with 72 zeros it becomes 288, which is 4·8·3·3.
    values.resize(values.size() + std::size_t(old.i) * old.h * old.w, 0);
    auto grown = std::make_shared<KernelView>(NN::Kernel::Shape(old.o + 1, old.i, old.h, old.w),
                                              NN::Kernel::ValueOrder::OIHW, std::move(values));
    // The encoding is carried over so the grown kernel is read the same way as the old one.
    grown->setEncoding(kernel->encoding());
    attr.setKernelData(grown);

    // A zero bias with the zero filter is what makes the added channel compute 0.
    if (attr.biasData())
        attr.setBiasData(std::make_shared<NPUBiasMemoryData>(
            grownBlock(valuesOf(*attr.biasData()), channels, zero<unsigned long>, concat, producer, "bias")));
    // A zero channel gives 0 whatever its shift; the last channel's keeps the
    // shifts consistent with the fractional lengths repeated below.
    if (attr.shiftData())
        attr.setShiftData(
            shiftBlock(grownBlock(attr.shiftData()->data(), channels, same<unsigned char>, concat, producer, "shift")));
    // The added channel's slope is 1.
    if (attr.slopeData())
        attr.setSlopeData(std::make_shared<NPUSlopeMemoryData>(
            grownBlock(valuesOf(*attr.slopeData()), channels, [](unsigned int) { return 1u; }, concat, producer,
                       "slope")));
    if (attr.slopeShiftData())
        attr.setSlopeShiftData(shiftBlock(
            grownBlock(attr.slopeShiftData()->data(), channels, zero<unsigned char>, concat, producer, "slope shift")));
    // Each fractional-length list grows by the last channel's entries, so the shift data copied
    // above stays consistent with them.
    if (auto const& fl = attr.fractionalLengthData()) {
        fl->getOutFractionalLength() =
            grownBlock(fl->getOutFractionalLength(), channels, same<unsigned char>, concat, producer,
                       "output fractional length");
        fl->getWeightFractionalLength() =
            grownBlock(fl->getWeightFractionalLength(), channels, same<unsigned char>, concat, producer,
                       "weight fractional length");
        fl->getBiasFractionalLength() =
            grownBlock(fl->getBiasFractionalLength(), channels, same<unsigned char>, concat, producer,
                       "bias fractional length");
    }

    // The attribute's output shape, the ConvAttr and any convolution-parameter override all get
    // the padded count, so each later reader sees the same channel number.
    int const padded = static_cast<int>(channels) + 1;
    setOutputChannels(producer, padded);
    if (auto conv = std::dynamic_pointer_cast<ConvAttr>(attr.layer()->getAttr()))
        conv->outputChannels = padded;
    if (auto const& record = attr.convolutionParamOverride())
        record->outputDepth = padded;
}

// Per-channel values of the concatenated map (one entry per real channel)
// spread over the padded channels, each added one repeating the channel
// before it; lists of any other length are left alone.
void spreadOverPadding(std::vector<unsigned char>& values, std::vector<bool> const& isPadding)
{
    // Only a list with one entry per real channel is spread. For example, isPadding F F F T F F
    // turns a b c d e into a b c c d e. Padding always follows an input's own channels, so
    // out.back() always has an entry to repeat.
    std::size_t const real = static_cast<std::size_t>(std::count(isPadding.begin(), isPadding.end(), false));
    if (values.empty() || values.size() != real)
        return;
    std::vector<unsigned char> out;
    auto next = values.begin();
    for (bool padding : isPadding)
        out.push_back(padding ? out.back() : *next++);
    values = std::move(out);
}

// The consumer's kernel over the padded input: old weights in order, zeros
// at the padded input channels.
void padConsumer(NNGraphNode& consumer, std::vector<bool> const& isPadding)
{
    NNGraphAttribute& attr = consumer.attr();
    std::shared_ptr<Kernel> const& kernel = attr.kernelData();
    std::size_t const total = isPadding.size();
    // The kernel must read exactly the real channels; fillChannelAndKernel has already refused any
    // other input depth.
    QELM_ASSERT(kernel != nullptr &&
                kernel->shape().i == static_cast<std::size_t>(std::count(isPadding.begin(), isPadding.end(), false)));
    NN::Kernel::Shape const old = kernel->shape();
    CompileBudget::charge(uint64_t(old.o) * total * old.h * old.w, 1, attr.layer()->getName(), "the padded kernel");
    std::vector<signed char> values;
    kernel->readAll(values);
    std::size_t const hw = std::size_t(old.h) * old.w;
    std::vector<signed char> grown(std::size_t(old.o) * total * hw, 0);
    // For each filter, the padded positions are walked in order. Each real position takes the next
    // old input channel's h·w block, and padding positions keep their zeros. With isPadding F F F
    // T F F, old channel 3 lands at position 4.
    for (std::size_t o = 0; o < old.o; ++o) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < total; ++i) {
            if (isPadding[i])
                continue;
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>((o * old.i + from) * hw), hw,
                        grown.begin() + static_cast<std::ptrdiff_t>((o * total + i) * hw));
            ++from;
        }
    }
    auto view = std::make_shared<KernelView>(
        NN::Kernel::Shape(old.o, static_cast<uint32_t>(total), old.h, old.w), NN::Kernel::ValueOrder::OIHW,
        std::move(grown));
    view->setEncoding(kernel->encoding());
    attr.setKernelData(view);

    // Only the consumer's input-0 fractional lengths are spread, matching the input whose shape is
    // widened below.
    if (auto const& fl = attr.fractionalLengthData())
        spreadOverPadding(fl->getInFractionalLength(0), isPadding);
    // The blob it reads from the concatenation is its input 0.
    setInputChannels(consumer, 0, static_cast<int>(total));
    // The ConvAttr's input channel count follows the padded depth, as the shape does.
    if (auto conv = std::dynamic_pointer_cast<ConvAttr>(attr.layer()->getAttr()))
        conv->inputChannels = static_cast<int>(total);
}

} // namespace

void NNGraphNodeFillInputChannelOfConcatAsEven::run(NNGraphNode& node)
{
    if (needsFill(node))
        fillChannelAndKernel(node);
}

bool NNGraphNodeFillInputChannelOfConcatAsEven::needsFill(NNGraphNode const& node) const
{
    // Only SOC1 to SOC3 need the padding. The concatenation must have producers and consumers, and
    // all of them must be ungrouped convolutions or deconvolutions.
    if (_soc != SOC1 && _soc != SOC2 && _soc != SOC3)
        return false;
    if (node.attr().type() != LT_Concat || node.prev().empty() || node.next().empty())
        return false;
    if (!std::all_of(node.prev().begin(), node.prev().end(), isUngroupedConvolution) ||
        !std::all_of(node.next().begin(), node.next().end(), isUngroupedConvolution))
        return false;
    return std::any_of(node.prev().begin(), node.prev().end(),
                       [](NNGraphNode const* p) { return channelsOf(*p) % 2 != 0; });
}

void NNGraphNodeFillInputChannelOfConcatAsEven::fillChannelAndKernel(NNGraphNode& node)
{
    {
        Logging::NamedPoint np("NNGraphNodeFillInputChannelOfConcatAsEven");
        np.stream(1) << "fillChannelAndKernel(" << __LINE__ << "): fill Concat node : " << node.graphName()
                     << " with even input channel" << std::endl;
    }
    // Producers must write slices of one buffer owned by the concatenation; that buffer is
    // replaced by a wider one below.
    auto const oldBase = std::dynamic_pointer_cast<NNGraphFeatureNode>(node.attr().getFirstOutDataNodes());
    if (!oldBase || node.attr().outDataNodes().size() != 1)
        throw refusal(node, node, "has no buffer of its own to widen");

    // Structural problems are refused before anything changes.
    VectorNodes_t producers;
    std::vector<unsigned int> inputIndices;
    std::size_t realChannels = 0;
    // Producers are checked in prev() order. A producer feeding the concatenation twice, or an odd
    // producer read by anyone else, would make a single added channel inconsistent, so both are
    // refused.
    for (NNGraphNode* p : node.prev()) {
        if (std::find(producers.begin(), producers.end(), p) != producers.end())
            throw refusal(node, *p, "feeds it twice");
        producers.push_back(p);
        inputIndices.push_back(inputIndexOf(node, *p));
        realChannels += static_cast<std::size_t>(channelsOf(*p));
        auto const slice = std::dynamic_pointer_cast<NNGraphChannelSlicedFeatureNode>(
            p->attr().outDataNodes().empty() ? nullptr : p->attr().getFirstOutDataNodes());
        if (!slice || slice->base() != oldBase)
            throw refusal(node, *p, "does not write a slice of its buffer");
        if (channelsOf(*p) % 2 != 0 && p->next().size() != 1)
            throw refusal(node, *p, "is read by other layers too, which would see its extra channel");
        if (!p->attr().kernelData())
            throw refusal(node, *p, "has no kernel to add a zero filter to");
        if (p->attr().kernelData()->shape().o != static_cast<uint32_t>(channelsOf(*p)))
            throw refusal(node, *p, "has a kernel of " + std::to_string(p->attr().kernelData()->shape().o) +
                                        " filters for " + std::to_string(channelsOf(*p)) + " output channels");
    }
    VectorNodes_t consumers;
    // A consumer that appears more than once in next() is padded only once. Each consumer's kernel
    // must read the sum of the producers' real channels.
    for (NNGraphNode* n : node.next()) {
        if (std::find(consumers.begin(), consumers.end(), n) != consumers.end())
            continue;
        consumers.push_back(n);
        if (!n->attr().kernelData())
            throw refusal(node, *n, "has no kernel to add zero input channels to");
        if (n->attr().kernelData()->shape().i != realChannels)
            throw refusal(node, *n, "has a kernel of input depth " +
                                        std::to_string(n->attr().kernelData()->shape().i) + ", but reads " +
                                        std::to_string(realChannels) + " channels");
    }

    // Channel positions of the padded buffer: false for real channels, true
    // for the zero channel after each odd input.
    std::vector<bool> isPadding;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> lengths;
    // Offsets and lengths follow producer order. For example, producers of 3 and 4 channels give
    // offsets 0 and 4, lengths 4 and 4, a total of 8, and isPadding F F F T F F F F. Each odd
    // producer is padded as its slot is laid out.
    for (NNGraphNode* p : producers) {
        int const channels = channelsOf(*p);
        offsets.push_back(static_cast<uint32_t>(isPadding.size()));
        isPadding.insert(isPadding.end(), static_cast<std::size_t>(channels), false);
        if (channels % 2 != 0) {
            isPadding.push_back(true);
            padProducer(*p, node);
        }
        lengths.push_back(static_cast<uint32_t>(isPadding.size()) - offsets.back());
    }
    uint32_t const total = static_cast<uint32_t>(isPadding.size());

    // The new buffer keeps the old one's id and other dimensions; only s1, the channel extent,
    // becomes the padded total.
    NN::Feature::Shape shape = oldBase->shape();
    shape.s1 = total;
    auto base = std::make_shared<NNGraphFeatureNode>(oldBase->id(), shape);
    node.attr().outDataNodes()[0] = base;
    // Every producer's output becomes a slice of the new buffer at its padded offset and length.
    // The base records the offset under the producer's graph name, and the concatenation's
    // matching input shape takes the padded length.
    for (std::size_t k = 0; k < producers.size(); ++k) {
        NNGraphNode& p = *producers[k];
        base->setSliceOffset(p.graphName(), offsets[k]);
        auto& out = p.attr().outDataNodes()[0];
        out = std::make_shared<NNGraphChannelSlicedFeatureNode>(out->id(), base, offsets[k], lengths[k]);
        setInputChannels(node, inputIndices[k], static_cast<int>(lengths[k]));
    }

    // Consumers are padded only after isPadding covers all inputs, since each of them needs the
    // complete channel map.
    for (NNGraphNode* consumer : consumers)
        padConsumer(*consumer, isPadding);
    // The concatenation's per-channel output fractional lengths follow the same spread as its
    // consumers' input lengths.
    if (auto const& fl = node.attr().fractionalLengthData())
        spreadOverPadding(fl->getOutFractionalLength(), isPadding);
    setOutputChannels(node, static_cast<int>(total));
}

} // namespace QELM
