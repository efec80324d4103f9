// The one builder of dummy (identity 1x1) convolutions; see NNGraphDummyConv.h.
#include "NNGraphDummyConv.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "CompileOptions.h"
#include "NNGraph.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {
constexpr char const* kPrefix = "dummyConv_";

// The blob the dummy shares with its owner is the owner's first input when the dummy goes before
// it, or its first output when it goes after it. An empty list throws.
std::string const& ownerBlob(NNLayer const& layer, bool ownerIsConsumer)
{
    auto const& blobs = ownerIsConsumer ? layer.getInputs() : layer.getOutputs();
    if (blobs.empty())
        throw std::runtime_error("layer " + layer.getName() + ": a dummy convolution " +
                                 (ownerIsConsumer ? "before" : "after") + " it needs a blob it " +
                                 (ownerIsConsumer ? "reads" : "writes") + ", and it has none");
    return blobs.front();
}
} // namespace

NNGraphNode* makeDummyConvolution(NNGraph& graph, NNGraphNode const& owner, bool ownerIsConsumer)
{
    std::shared_ptr<NNLayer> const& ownerLayer = owner.attr().layer();
    if (!ownerLayer)
        throw std::runtime_error("a dummy convolution needs a layer to be placed by");
    std::string const& ownerName = ownerLayer->getName();
    std::string const& blob = ownerBlob(*ownerLayer, ownerIsConsumer);
    auto const stored = ownerLayer->getShapeMap().find(blob);
    // The channel count is read below as entry 1 of the dummy's output shape. That shape is this
    // stored shape, so it must have 2 or 4 entries.
    if (stored == ownerLayer->getShapeMap().end() || (stored->second.size() != 2 && stored->second.size() != 4))
        throw std::runtime_error("layer " + ownerName + ": blob '" + blob +
                                 "' has no 2- or 4-entry shape to size a dummy convolution by");

    // For an owner named "conv3" this gives the layer "dummyConv_conv3" and the kernel blob
    // "dummy_kernel_conv3". The layer name doubles as the output blob name.
    std::string const name = kPrefix + ownerName;
    auto conv = std::make_shared<ConvAttr>();
    conv->opName = "Conv2D";
    conv->padType = "VALID";
    conv->strides = {1, 1, 1, 1};
    conv->dilations = {1, 1, 1, 1};
    conv->kernelSize = {1, 1};
    conv->group = 1;
    conv->kernelBlob = "dummy_kernel_" + ownerName;
    // The dummy's own output blob, so that growing its output (channel
    // evening) leaves the shape of what it reads alone.
    auto layer = std::make_shared<NNConvLayer>(name, "Convolution", std::vector<std::string>{blob},
                                               std::vector<std::string>{name}, conv);
    // Input and output both take the owner blob's shape, so the dummy maps a tensor to one of the
    // same size and channel count.
    layer->getShapeMap()[blob] = stored->second;
    layer->getShapeMap()[name] = stored->second;
    int const channels = layer->getOutputShape(0).at(1);
    // A zero or negative channel count throws before any data is sized from it.
    if (channels <= 0)
        throw std::runtime_error("layer " + ownerName + ": blob '" + blob + "' has " + std::to_string(channels) +
                                 " channels; a dummy convolution needs at least one");
    std::size_t const c = static_cast<std::size_t>(channels);
    conv->inputChannels = channels;
    conv->outputChannels = channels;
    // Per channel, below: a kernel byte, a bias, the shift bytes, a slope
    // and its shift. The layer carries no weights of its own, as the fillers
    // pass synthetic convolutions by.
    std::size_t const shiftBytesPerChannel = CompileOptions::GetInstance().dataBitWidth / 8;
    // The budget is charged before the node is created. With 16 channels, an 8-bit data width, an
    // 8-byte unsigned long and a 4-byte unsigned int, each channel costs 1+8+1+4+1 = 15 bytes, so
    // 240 in all.
    CompileBudget::charge(c, 1 + sizeof(unsigned long) + shiftBytesPerChannel + sizeof(unsigned int) + 1, ownerName,
                          "the dummy convolution's kernel, biases, shifts and slopes");

    NNGraphNode* node = graph.createNode(layer);
    // The dummy shares the owner's column and sits one level above an owner that consumes from it,
    // or one level below an owner that produces for it.
    node->setColumn(owner.column());
    node->setLevel(owner.level() + (ownerIsConsumer ? -1 : 1));

    NNGraphAttribute& attr = node->attr();
    attr.setType(LT_Convolution);
    attr.setActivationType(LT_Unknown);

    // Weight byte 1 with weight fractional length 0 and shift 0: the same
    // byte is weight 1 on every path. 1x1, so O,I,H,W is also O,H,W,I.
    attr.setKernelData(NN::Kernel::identityKernel<signed char>(static_cast<uint32_t>(c), 1));
    // One zero bias per output channel.
    attr.setBiasData(std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(c, 0ul)));
    // One shift per output channel, each as wide as a data value.
    std::size_t const shiftBytes = c * shiftBytesPerChannel;
    auto shift = std::make_shared<NPUShiftMemoryData>();
    for (std::size_t i = 0; i < shiftBytes; ++i)
        shift->push_back(0);
    attr.setShiftData(shift);
    // Each channel gets slope 1 with slope shift 0, one zero byte per channel.
    attr.setSlopeData(std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(c, 1u)));
    auto slopeShift = std::make_shared<NPUShiftMemoryData>();
    for (std::size_t i = 0; i < c; ++i)
        slopeShift->push_back(0);
    attr.setSlopeShiftData(slopeShift);

    // This record stands in for one built from the layer. It has no padding, unit strides, one
    // group, no bias term, and is marked synthetic.
    auto record = std::make_shared<NNGraphConvolutionParam>();
    record->pads = std::make_shared<std::vector<int>>(std::vector<int>{0, 0, 0, 0});
    record->strides = std::make_shared<std::vector<int>>(std::vector<int>{1, 1, 1, 1});
    record->outputDepth = channels;
    record->group = 1;
    record->biasTerm = false;
    record->synthetic = true;
    attr.setConvolutionParamOverride(record);
    return node;
}

void insertDummyConvolution(NNGraphNode& dummy, NNGraphNode& producer, NNGraphNode& consumer)
{
    // The producer's edge to the consumer is redirected through the dummy. After that, the
    // consumer's reads of the dummy's input blob are renamed to the dummy's output blob.
    producer.insertAt(&dummy, &consumer);

    NNLayer& dummyLayer = *dummy.attr().layer();
    std::string const& from = dummyLayer.getInputs().front();
    std::string const& to = dummyLayer.getOutputs().front();
    NNLayer& reader = *consumer.attr().layer();
    bool renamed = false;
    for (std::string& input : reader.getInputs()) {
        if (input == from) {
            input = to;
            renamed = true;
        }
    }
    // The shape entry moves to the new blob name only if some input was renamed. A consumer that
    // never read that blob keeps its inputs and shape map unchanged.
    if (renamed) {
        reader.getShapeMap()[to] = dummyLayer.getShapeMap()[to];
        reader.getShapeMap().erase(from);
    }
}

} // namespace QELM
