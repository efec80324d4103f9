// On-device kernel filler: the model already carries 8-bit weights; they are
// passed on as signed bytes, uint8 weights shifted down by 128.
#include <cstring>
#include <stdexcept>
#include <string>

#include "CompileBudget.h"
#include "CompileOptions.h"
#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphKernelFiller.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

using KernelSaver = void (*)(std::shared_ptr<KernelMemoryView>&, std::shared_ptr<std::vector<unsigned char>> const&);

unsigned int nonNegative(int value, char const* what, std::string const& layerName)
{
    if (value < 0)
        throw std::runtime_error("layer " + layerName + ": negative " + what + " " + std::to_string(value));
    return static_cast<unsigned int>(value);
}

std::string shapeText(NN::Kernel::Shape const& s)
{
    return std::to_string(s.o) + "x" + std::to_string(s.i) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w);
}

// A grouped kernel's raw bytes, I/group input channels per output channel,
// widened to the full input depth with `fill` (the weight zero point's byte)
// outside each output channel's group, in the view's value order.
std::shared_ptr<std::vector<unsigned char>> widenGroupedWeights(std::vector<unsigned char> const& grouped,
                                                                NN::Kernel::Shape const& full, unsigned int group,
                                                                NN::Kernel::ValueOrder order, unsigned char fill)
{
    std::size_t const O = full.o, I = full.i, H = full.h, W = full.w;
    std::size_t const perGroupIn = I / group, perGroupOut = O / group;
    auto out = std::make_shared<std::vector<unsigned char>>(O * I * H * W, fill);
    for (std::size_t o = 0; o < O; ++o) {
        std::size_t const firstIn = (o / perGroupOut) * perGroupIn;
        for (std::size_t gi = 0; gi < perGroupIn; ++gi)
            for (std::size_t h = 0; h < H; ++h)
                for (std::size_t w = 0; w < W; ++w) {
                    bool const ohwi = order == NN::Kernel::ValueOrder::OHWI;
                    std::size_t const from = ohwi ? ((o * H + h) * W + w) * perGroupIn + gi
                                                  : ((o * perGroupIn + gi) * H + h) * W + w;
                    std::size_t const to =
                        ohwi ? ((o * H + h) * W + w) * I + firstIn + gi : ((o * I + firstIn + gi) * H + h) * W + w;
                    (*out)[to] = grouped[from];
                }
    }
    return out;
}

} // namespace

void NNGraphNodeKernelONFiller::run(NNGraphNode& node)
{
    if (needsKernel(node))
        setKernel(node);
}

bool NNGraphNodeKernelONFiller::needsKernel(NNGraphNode const& node) const
{
    return node.attr().hasParam() && node.attr().layer()->getType() == "Convolution";
}

void NNGraphNodeKernelONFiller::setKernel(NNGraphNode& node)
{
    auto const& layer = node.attr().layer();
    QELM_ASSERT(layer != nullptr);
    if (layer->getType() != "Convolution")
        QELM_ASSERT(0 && "Unsupported layer type");
    auto const conv = std::dynamic_pointer_cast<ConvAttr>(layer->getAttr());
    QELM_ASSERT(conv != nullptr);

    std::string const& name = layer->getName();
    unsigned int const group = nonNegative(conv->group, "group", name);
    NN::Kernel::Shape const shape(nonNegative(conv->outputChannels, "output depth", name),
                                  nonNegative(conv->inputChannels, "input depth", name),
                                  nonNegative(conv->kernelSize.at(0), "kernel height", name),
                                  nonNegative(conv->kernelSize.at(1), "kernel width", name));

    CompileOptions const& options = CompileOptions::GetInstance();
    KernelSaver save = nullptr;
    // The raw byte the hardware reads as a zero weight, before conversion.
    unsigned char zeroByte = 0;
    // Added to a stored byte, gives the weight the zero point applies to.
    int32_t encodingOffset = 0;
    if (options.quantizationMode == 3) {
        save = &NNGraphNodeKernelONFiller::saveKernelDataWithSubstracting128;
        zeroByte = 128;
        encodingOffset = 128;
    } else if (options.quantizationMode == 1) {
        save = &NNGraphNodeKernelONFiller::saveKernelData;
    } else {
        throw std::runtime_error("Other quant_mode is not supported yet in ondevice compiler");
    }
    if (options.quantizationType == 2 && !conv->weightZeroPoints.empty())
        zeroByte = static_cast<unsigned char>(conv->weightZeroPoints[0] & 0xFFu);

    if (!conv->weights)
        throw std::runtime_error("layer " + name + ": convolution without weights");
    std::size_t const count = conv->weights->size();

    if (count == shape.count() && !conv->diagonalWeights) {
        CompileBudget::charge(shape.count(), 1, name, "the kernel");
        auto view = std::make_shared<KernelMemoryView>(shape);
        view->setEncoding(NN::Kernel::Encoding::Quantised(encodingOffset));
        save(view, conv->weights);
        node.attr().setKernelData(view);
        return;
    }
    // A grouped convolution other than a depthwise one carries the weights of one group
    // of input channels per output channel. The operation is passed no group
    // unless the depthwise optimisation applies, so the kernel covers the full
    // input depth, the weight zero point outside each output channel's group:
    // those weights add nothing.
    bool const groupedOnly = group > 1 && !(group == shape.o && shape.i == shape.o) && !conv->diagonalWeights;
    if (groupedOnly && shape.i % group == 0 && shape.o % group == 0 &&
        count == std::size_t(shape.o) * (shape.i / group) * shape.h * shape.w) {
        CompileBudget::charge(shape.count(), 1, name, "the widened grouped kernel");
        auto view = std::make_shared<KernelMemoryView>(shape);
        view->setEncoding(NN::Kernel::Encoding::Quantised(encodingOffset));
        save(view, widenGroupedWeights(*conv->weights, shape, group, view->order(), zeroByte));
        node.attr().setKernelData(view);
        return;
    }
    // A depthwise convolution carries one weight per channel and window
    // position, as a (1, C, H, W) tensor in the kernel layout; a diagonal
    // (identity-like) one the same, channel-major. The kernel handed on
    // covers the full input depth: channel c's weights on the diagonal
    // (c, c), the zero weight everywhere else, held as the diagonal alone.
    std::size_t const C = shape.o, H = shape.h, W = shape.w;
    bool const depthwise = group > 1 && group == shape.o;
    if ((!depthwise && !conv->diagonalWeights) || shape.i != shape.o || count != C * H * W) {
        // Name the kernel the weights were read for: one group's input channels per output.
        NN::Kernel::Shape const stated(shape.o, group > 1 ? shape.i / group : shape.i, shape.h, shape.w);
        throw std::runtime_error("layer " + name + ": " + std::to_string(count) + " weights do not fill a kernel of " +
                                 shapeText(stated) +
                                 (group > 1 ? " (group " + std::to_string(group) + " over " +
                                                  std::to_string(shape.i) + " input channels)"
                                            : std::string()));
    }
    CompileBudget::charge(count, 1, name, "the diagonal kernel");
    auto perChannel = std::make_shared<KernelMemoryView>(NN::Kernel::Shape(1, shape.i, shape.h, shape.w));
    save(perChannel, conv->weights);
    std::vector<signed char>& stored = perChannel->values();
    std::vector<signed char> diagonal;
    if (depthwise && perChannel->order() == NN::Kernel::ValueOrder::OHWI) {
        diagonal.resize(count);
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t hw = 0; hw < H * W; ++hw)
                diagonal[c * H * W + hw] = stored[hw * C + c];
    } else {
        diagonal = std::move(stored);
    }
    // Diagonal weights state their zero point; the stored byte of that weight fills the rest.
    if (conv->diagonalWeights && !conv->weightZeroPoints.empty())
        zeroByte = static_cast<unsigned char>(conv->weightZeroPoints[0] & 0xFFu);
    signed char const zero = static_cast<signed char>(options.quantizationMode == 3 ? zeroByte ^ 0x80u : zeroByte);
    auto view = std::make_shared<NN::Kernel::DiagonalView<signed char>>(shape.o, shape.h, shape.w, zero,
                                                                        std::move(diagonal));
    view->setEncoding(NN::Kernel::Encoding::Quantised(encodingOffset));
    node.attr().setKernelData(view);
}

void NNGraphNodeKernelONFiller::saveKernelData(std::shared_ptr<KernelMemoryView>& view,
                                               std::shared_ptr<std::vector<unsigned char>> const& weights)
{
    std::vector<signed char>& values = view->values();
    values.insert(values.end(), weights->begin(), weights->end());
}

void NNGraphNodeKernelONFiller::saveKernelDataWithSubstracting128(
    std::shared_ptr<KernelMemoryView>& view, std::shared_ptr<std::vector<unsigned char>> const& weights)
{
    // Eight bytes at a time: a model holds millions of weights.
    std::vector<signed char>& values = view->values();
    std::size_t const first = values.size(), n = weights->size();
    values.resize(first + n);
    unsigned char const* from = weights->data();
    signed char* to = values.data() + first;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t word;
        std::memcpy(&word, from + k, 8);
        word ^= 0x8080808080808080ull;
        std::memcpy(to + k, &word, 8);
    }
    for (; k < n; ++k)
        to[k] = static_cast<signed char>(from[k] ^ 0x80u);
}

void NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(
    std::shared_ptr<KernelMemoryView>& view, std::shared_ptr<std::vector<unsigned char>> const& weights)
{
    {
        Logging::NamedPoint np("NNGraphNodeKernelONFiller");
        np.stream(1) << "NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(+)" << std::endl;
    }
    std::vector<signed char>& values = view->values();
    values.assign(weights->size(), 0);
    NN::Kernel::Shape const& s = view->shape();
    std::size_t const O = s.o, I = s.i, H = s.h, W = s.w;
    std::size_t next = 0;
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t h = 0; h < H; ++h)
            for (std::size_t w = 0; w < W; ++w)
                for (std::size_t i = 0; i < I; ++i)
                    values.at(o * I * H * W + i * H * W + h * W + w) = static_cast<signed char>(weights->at(next++));
    Logging::NamedPoint np("NNGraphNodeKernelONFiller");
    np.stream(1) << "NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(-)" << std::endl;
}

} // namespace QELM
