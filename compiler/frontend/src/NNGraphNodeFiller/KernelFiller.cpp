// Fixed-point kernel filler: float weights scaled by the node's weight width,
// float weights quantised with per-channel fractional lengths, or a prepared
// weight file, chosen by the data path and FRONTEND_USE_QUANTIZED_INPUT.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "CompileBudget.h"
#include "CompileOptions.h"
#include "Configuration.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

// I,O,H,W (deconvolution blobs) to O,I,H,W.
std::vector<float> reorderIOHWtoOIHW(std::vector<float> const& src, NN::Kernel::Shape const& s)
{
    // Moves each H×W plane from index (i·O + o) to (o·I + i). For example, with O = 2, I = 3 and H
    // = W = 1, the entry for i = 1, o = 0 moves from index 2 to index 1. `src` is read with
    // unchecked indexing, so it must hold exactly O·I·H·W values.
    std::size_t const O = s.o, I = s.i, H = s.h, W = s.w;
    std::vector<float> out(src.size());
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t i = 0; i < I; ++i)
            for (std::size_t hw = 0; hw < H * W; ++hw)
                out[(o * I + i) * H * W + hw] = src[(i * O + o) * H * W + hw];
    return out;
}

// Group count from the layer's convolution parameters. Any layer without a ConvAttr, or with a
// group of zero or less, counts as one group.
unsigned int layerGroup(NNGraphNode const& node)
{
    auto const conv = std::dynamic_pointer_cast<ConvAttr>(node.attr().layer()->getAttr());
    return conv && conv->group > 0 ? static_cast<unsigned int>(conv->group) : 1u;
}

} // namespace

// Scales by 2^f, rounds, and saturates to int8. For example, 0.3 at f = 6 becomes 19.2 and rounds
// to 19. At the same length, 3.0 becomes 192 and saturates to 127. A NaN is refused first because
// it fails both saturation comparisons and would reach the final cast.
signed char quantizeWeight(float value, unsigned char fractionalLength)
{
    if (std::isnan(value))
        throw std::runtime_error("a weight that is not a number cannot be quantised");
    // The byte is read as signed, so 0xFE means f = −2: the weight is divided by 4, which serves
    // weights too large for a positive length.
    int const f = static_cast<signed char>(fractionalLength);
    float const scale = static_cast<float>(std::pow(2.0, f));
    // std::round rounds halves away from zero: 2.5 becomes 3 and −2.5 becomes −3.
    float const q = std::round(value * scale);
    // Saturate: keeping only the low bits would flip large weights and give
    // small negative ones the most negative value.
    if (q >= 127.f)
        return 127;
    if (q <= -128.f)
        return -128;
    return static_cast<signed char>(q);
}

// Synthetic convolutions get no kernel. The assertion requires every convolution node to carry
// convolution parameters.
bool isConvolutionFakeLayer(NNGraphNode const& node)
{
    auto const convParam = node.attr().getConvolutionParam();
    QELM_ASSERT(convParam != nullptr);
    return convParam->synthetic;
}

void NNGraphNodeKernelFiller::run(NNGraphNode& node)
{
    if (needsKernel(node))
        setKernel(node);
}

// Fully connected layers and deconvolutions always take a kernel; convolutions take one unless
// synthetic; no other type takes one.
bool NNGraphNodeKernelFiller::needsKernel(NNGraphNode const& node) const
{
    switch (node.attr().type()) {
    case LT_InnerProduct:
    case LT_Deconvolution:
        return true;
    case LT_Convolution:
        return !isConvolutionFakeLayer(node);
    default:
        return false;
    }
}

std::string NNGraphNodeKernelFiller::weightFileName(std::string const& layerName) const
{
    return preparedFileName(_dataPath, layerName, "_weights.bin");
}

// Works out the O,I,H,W shape from the weight blob (and the input for a fully connected layer) and
// charges its size to the budget. It then takes one of three sources: the prepared weight file,
// float weights scaled by the weight width, or float weights quantised with the attached
// fractional lengths.
void NNGraphNodeKernelFiller::setKernel(NNGraphNode& node)
{
    NodeLayerType type = node.attr().type();
    std::string const& layerName = node.attr().layer()->getName();
    auto const blob = node.attr().getBlobParam(0);
    QELM_ASSERT(blob != nullptr && blob->shape != nullptr);
    std::vector<int> const& blobShape = *blob->shape;
    unsigned int const groupVal = layerGroup(node);

    uint32_t ofmDepth = 0, ifmDepth = 0, kernelH = 0, kernelW = 0;
    if (type == LT_Convolution) {
        ofmDepth = static_cast<uint32_t>(blobShape.at(0));
        ifmDepth = static_cast<uint32_t>(blobShape.at(1));
        kernelH = static_cast<uint32_t>(blobShape.at(2));
        kernelW = static_cast<uint32_t>(blobShape.at(3));
        std::vector<int> const input = node.attr().getInputShape(0);
        if (input.size() < 2 || ifmDepth * groupVal != static_cast<uint32_t>(input[1]))
            throw std::runtime_error("layer " + layerName + ": its weights have " + std::to_string(ifmDepth) +
                                     " input channels per group, which do not match its input");
    } else if (type == LT_Deconvolution) {
        // A deconvolution blob is I, O-per-group, H, W, so the output channel check multiplies by
        // the group count.
        ifmDepth = static_cast<uint32_t>(blobShape.at(0));
        ofmDepth = static_cast<uint32_t>(blobShape.at(1));
        kernelH = static_cast<uint32_t>(blobShape.at(2));
        kernelW = static_cast<uint32_t>(blobShape.at(3));
        std::vector<int> const output = node.attr().getOutputShape(0);
        if (output.size() < 2 || ofmDepth * groupVal != static_cast<uint32_t>(output[1]))
            throw std::runtime_error("layer " + layerName + ": its weights have " + std::to_string(ofmDepth) +
                                     " output channels per group, which do not match its output");
    } else {
        QELM_ASSERT(type == LT_InnerProduct);
        std::vector<int> const input = node.attr().getInputShape(0);
        // The kernel spans the input's whole C,H,W, so the fully connected layer runs as a
        // convolution over its entire input. A two-dimensional input gives a 1×1 kernel.
        ofmDepth = static_cast<uint32_t>(blobShape.at(0));
        ifmDepth = static_cast<uint32_t>(input.at(1));
        kernelH = input.size() == 4 ? static_cast<uint32_t>(input[2]) : 1u;
        kernelW = input.size() == 4 ? static_cast<uint32_t>(input[3]) : 1u;
    }
    NN::Kernel::Shape const shape(ofmDepth, ifmDepth, kernelH, kernelW);
    uint32_t const numValues = blob->count;
    // A grouped convolution's blob has the input channels of one group; the
    // kernel handed on covers the full input depth, zero outside each output
    // channel's group (off the diagonal for a depthwise one), since the
    // operation is passed no group unless the depthwise optimisation applies.
    bool const grouped = type == LT_Convolution && groupVal > 1;
    // Depthwise means one group per output channel. For example, 32 output channels in 32 groups.
    bool const depthwise = grouped && groupVal == ofmDepth;
    // Each group must own the same number of output channels; 30 outputs in 4 groups is refused.
    if (grouped && ofmDepth % groupVal != 0)
        throw std::runtime_error("layer " + layerName + ": its " + std::to_string(ofmDepth) +
                                 " output channels do not divide into " + std::to_string(groupVal) + " groups");
    // Only a grouped convolution is widened to the full input depth. A grouped deconvolution keeps
    // its per-group shape.
    NN::Kernel::Shape const fullShape(ofmDepth, grouped ? ifmDepth * groupVal : ifmDepth, kernelH, kernelW);
    // One byte per value with a data path; such a kernel with one input
    // channel per output is held as its diagonal alone.
    bool const diagonal = depthwise && ifmDepth == 1 && !_dataPath.empty();

    // Without a data path each value takes data-bit-width / 8 bytes.
    CompileBudget::charge(diagonal ? shape.count() : fullShape.count(),
                          _dataPath.empty() ? std::max(1u, _dataBitWidth / 8) : 1u, layerName,
                          depthwise && !diagonal ? "the widened depthwise kernel"
                                                 : grouped && !diagonal ? "the widened grouped kernel" : "the kernel");
    // Prepared weights are used only when there is a data path and the knob is on; they are
    // already int8 and are not rescaled.
    bool const fromFile = !_dataPath.empty() && Configuration::FRONTEND_USE_QUANTIZED_INPUT;
    if (fromFile) {
        std::string const path = weightFileName(layerName);
        std::vector<int8_t> bytes;
        try {
            from_file(path, bytes);
        } catch (std::exception const& e) {
            throw std::runtime_error("layer " + layerName + ": cannot read weight file \"" + path + "\": " + e.what());
        }
        // The file holds the blob's per-group kernel, not the widened one. A 3×3 depthwise kernel
        // over 32 channels needs 288 bytes.
        if (bytes.size() != shape.count())
            throw std::runtime_error("layer " + layerName + ": weight file \"" + path + "\" holds " +
                                     std::to_string(bytes.size()) + " bytes, expected " +
                                     std::to_string(shape.count()));
        std::vector<signed char> values(bytes.begin(), bytes.end());
        if (diagonal) {
            node.attr().setKernelData(std::make_shared<NN::Kernel::DiagonalView<signed char>>(
                ofmDepth, kernelH, kernelW, 0, std::move(values)));
            return;
        }
        if (grouped)
            values = expandGroupedKernel<signed char>(values, fullShape, groupVal, 0);
        node.attr().setKernelData(std::make_shared<NN::Kernel::BinFileView<signed char>>(fullShape, std::move(values)));
        return;
    }

    // Float weights may be absent from the model when they come from files.
    if (shape.count() != numValues || (numValues > 0 && blob->data == nullptr))
        throw std::runtime_error("layer " + layerName + ": " + std::to_string(numValues) +
                                 " float weights for a kernel of " + std::to_string(shape.count()) + " values");
    std::vector<float> weights(blob->data, blob->data + numValues);

    // Without fractional lengths, each weight is multiplied by 2^width using quantisation width 2.
    // saveKernelData later truncates the results to integers.
    if (_dataPath.empty()) {
        if (type == LT_Deconvolution)
            weights = reorderIOHWtoOIHW(weights, shape);
        if (grouped)
            weights = expandGroupedKernel<float>(weights, fullShape, groupVal, 0.f);
        int const width = static_cast<int>(node.attr().quantizationWidth(2));
        for (float& v : weights)
            v = std::ldexp(v, width);
        auto view = std::make_shared<KernelMemoryView>(fullShape);
        saveKernelData(view, weights);
        node.attr().setKernelData(view);
        return;
    }

    // The fractional-length filler attaches these, so it has to run on the node before this
    // filler.
    auto const fractionalLengths = node.attr().fractionalLengthData();
    if (!fractionalLengths)
        throw std::runtime_error("layer " + layerName + ": no weight fractional lengths to quantise its weights with");
    std::vector<unsigned char> const fls = fractionalLengths->getWeightFractionalLength();

    // A depthwise kernel takes one fractional length per output channel. It is quantised at its
    // per-group shape and then either kept as a diagonal or widened.
    if (depthwise) {
        std::vector<unsigned char> bytes;
        doQuantization_dwconv(shape, weights, bytes, fls);
        std::vector<signed char> grouped(bytes.begin(), bytes.end());
        if (diagonal) {
            node.attr().setKernelData(std::make_shared<NN::Kernel::DiagonalView<signed char>>(
                ofmDepth, kernelH, kernelW, 0, std::move(grouped)));
            return;
        }
        node.attr().setKernelData(std::make_shared<KernelMemoryView>(
            fullShape, expandGroupedKernel<signed char>(grouped, fullShape, groupVal, 0)));
        return;
    }
    // A grouped deconvolution takes one fractional length per input channel. The quantiser reads
    // the blob in its I,O order itself, so no reorder comes first and the kernel keeps the
    // per-group shape.
    if (type == LT_Deconvolution && groupVal > 1) {
        std::vector<unsigned char> bytes;
        doQuantization_dwdeconv(shape, weights, bytes, fls);
        node.attr().setKernelData(
            std::make_shared<KernelMemoryView>(shape, std::vector<signed char>(bytes.begin(), bytes.end())));
        return;
    }
    // doQuantization reads O,I,H,W order, so a deconvolution blob is reordered first.
    if (type == LT_Deconvolution)
        weights = reorderIOHWtoOIHW(weights, shape);
    auto view = std::make_shared<KernelMemoryView>(shape);
    doQuantization(shape, view, weights, fls, type, node);
    // A grouped convolution that is not depthwise is quantised at its per-group shape and then
    // widened with zeros.
    if (grouped)
        view = std::make_shared<KernelMemoryView>(
            fullShape, expandGroupedKernel<signed char>(view->values(), fullShape, groupVal, 0));
    node.attr().setKernelData(view);
}

void NNGraphNodeKernelFiller::doQuantization(NN::Kernel::Shape const& shape, std::shared_ptr<KernelMemoryView>& view,
                                             std::vector<float> const& weights, std::vector<unsigned char> const& fls,
                                             NodeLayerType& /*type*/, NNGraphNode& /*node*/)
{
    std::size_t const O = shape.o, I = shape.i, H = shape.h, W = shape.w;
    // One fractional length per (output, input) channel pair, so that every
    // input channel's products land on its output channel's accumulator
    // scale; a fully connected layer is a convolution over its whole input.
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t i = 0; i < I; ++i)
            for (std::size_t h = 0; h < H; ++h)
                for (std::size_t w = 0; w < W; ++w) {
                    float const value = weights.at(o * I * H * W + i * H * W + h * W + w);
                    view->push_back(quantizeWeight(value, fls.at(i + I * o)));
                }
}

// Every value of output channel o uses fractional length o, whatever its input channel. The bytes
// are the int8 results reinterpreted.
void NNGraphNodeKernelFiller::doQuantization_dwconv(NN::Kernel::Shape const& shape, std::vector<float> const& weights,
                                                    std::vector<unsigned char>& out,
                                                    std::vector<unsigned char> const& fls)
{
    std::size_t const O = shape.o, I = shape.i, H = shape.h, W = shape.w;
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t i = 0; i < I; ++i)
            for (std::size_t h = 0; h < H; ++h)
                for (std::size_t w = 0; w < W; ++w)
                    out.push_back(static_cast<unsigned char>(
                        quantizeWeight(weights.at(o * I * H * W + i * H * W + h * W + w), fls.at(o))));
}

// The weights are read in the blob's I,O,H,W layout but written in O,I,H,W order. Each value uses
// the fractional length of its input channel i.
void NNGraphNodeKernelFiller::doQuantization_dwdeconv(NN::Kernel::Shape const& shape,
                                                      std::vector<float> const& weights,
                                                      std::vector<unsigned char>& out,
                                                      std::vector<unsigned char> const& fls)
{
    std::size_t const O = shape.o, I = shape.i, H = shape.h, W = shape.w;
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t i = 0; i < I; ++i)
            for (std::size_t h = 0; h < H; ++h)
                for (std::size_t w = 0; w < W; ++w)
                    out.push_back(static_cast<unsigned char>(
                        quantizeWeight(weights.at(i * O * H * W + o * H * W + h * W + w), fls.at(i))));
}

// Writes each weight as data-width/8 little-endian bytes. A width under 8 bits writes nothing.
// Values are truncated toward zero and then clamped. With 2 bytes, 40000.7 becomes 32767 (0xFF,
// 0x7F) and −1.5 becomes −1 (0xFF, 0xFF). At 4 bytes or more, the clamp stays at the 32-bit range.
void NNGraphNodeKernelFiller::saveKernelData(std::shared_ptr<KernelMemoryView>& view, std::vector<float> const& weights)
{
    unsigned int const bytes = _dataBitWidth / 8;
    if (bytes == 0)
        return;
    // The value is a 32-bit integer; it saturates to the signed range of the
    // bytes written instead of wrapping.
    unsigned int const bits = bytes >= 4 ? 32u : bytes * 8u;
    double const hi = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1.0;
    double const lo = -std::ldexp(1.0, static_cast<int>(bits) - 1);
    for (float v : weights) {
        if (std::isnan(v))
            throw std::runtime_error("a weight that is not a number cannot be stored");
        double const clamped = std::min(hi, std::max(lo, std::trunc(static_cast<double>(v))));
        int64_t const t = static_cast<int64_t>(clamped);
        for (unsigned int k = 0; k < bytes; ++k)
            view->push_back(static_cast<signed char>(k < 8 ? (t >> (8 * k)) & 0xFF : (t < 0 ? 0xFF : 0)));
    }
}

} // namespace QELM
