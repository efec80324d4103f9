// Convolution and pooling windows: ranks, strides, pads, the output extents
// the pads imply, and kernels that fit their input channels and groups.
#include <cstdint>

#include "Validation/ValidationChecks.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {
namespace validation {

namespace {

// True only for exactly `count` entries, each at least `low`.
bool allAtLeast(std::vector<int> const& values, std::size_t count, int low)
{
    if (values.size() != count)
        return false;
    for (int v : values)
        if (v < low)
            return false;
    return true;
}

// Extents of a window slid over a padded axis: the NPU computes exactly these.
int64_t windowOutput(int64_t in, int64_t padBefore, int64_t padAfter, int64_t window, int64_t stride)
{
    // For example, input 5, pads 1 and 1, window 3 and stride 2 give a span of 4, and 4 / 2 + 1 =
    // 3. A negative span yields 0, which `checkExtents` reports as a window that does not fit.
    // Callers check that strides are >= 1 first, so the division is never by zero.
    int64_t const span = in + padBefore + padAfter - window;
    return span < 0 ? 0 : span / stride + 1;
}

// Input and output must be 4-entry; returns false (reported) otherwise.
bool spatialShapes(Report& report, NNLayer const& layer, std::vector<int>& in, std::vector<int>& out)
{
    // A missing input or output blob returns false without reporting anything.
    if (layer.getInputs().empty() || layer.getOutputs().empty())
        return false;
    if (report.storedShape(layer, layer.getInputs()[0]).size() != 4) {
        report.layerProblem(layer, "input blob '" + layer.getInputs()[0] + "' has shape " +
                                       formatInts(report.storedShape(layer, layer.getInputs()[0])) +
                                       "; the window needs 4 entries");
        return false;
    }
    if (report.storedShape(layer, layer.getOutputs()[0]).size() != 4) {
        report.layerProblem(layer, "output blob '" + layer.getOutputs()[0] + "' does not have 4 entries");
        return false;
    }
    in = report.nchwShape(layer, layer.getInputs()[0]);
    out = report.nchwShape(layer, layer.getOutputs()[0]);
    return true;
}

// The pads and the output extents must agree: the listing pads by the pads.
void checkExtents(Report& report, NNLayer const& layer, std::vector<int> const& in, std::vector<int> const& out,
                  std::vector<int> const& pads, int windowH, int windowW, int strideH, int strideW)
{
    // The pads are checked first because `windowOutput` reads `pads[0]` to `pads[3]`.
    if (!allAtLeast(pads, 4, 0)) {
        report.layerProblem(layer, "pads " + formatInts(pads) + " (top, bottom, left, right) must be 4 entries >= 0");
        return;
    }
    int64_t const h = windowOutput(in[2], pads[0], pads[1], windowH, strideH);
    int64_t const w = windowOutput(in[3], pads[2], pads[3], windowW, strideW);
    // A zero extent only arises from a negative span, meaning the window is larger than the padded
    // input.
    if (h < 1 || w < 1) {
        report.layerProblem(layer, "the window " + std::to_string(windowH) + "x" + std::to_string(windowW) +
                                       " does not fit the input " + std::to_string(in[2]) + "x" +
                                       std::to_string(in[3]) + " with pads " + formatInts(pads));
        return;
    }
    if (h != out[2] || w != out[3])
        report.layerProblem(layer, "output extents " + std::to_string(out[2]) + "x" + std::to_string(out[3]) +
                                       " disagree with pads " + formatInts(pads) + ", which give " +
                                       std::to_string(h) + "x" + std::to_string(w));
}

} // namespace

void checkConvolution(Report& report, NNLayer const& layer)
{
    // A `Deconvolution` layer shares the convolution parameters.
    bool const deconv = layer.getType() == "Deconvolution";
    if (layer.getType() != "Convolution" && !deconv)
        return;
    auto const* conv = dynamic_cast<ConvAttr const*>(layer.getAttr().get());
    if (!conv) {
        report.layerProblem(layer, "has no convolution parameters");
        return;
    }
    std::vector<int> in, out;
    if (!spatialShapes(report, layer, in, out))
        return;
    // Strides and dilations are indexed by stored axis below, so each needs 4 entries. The kernel
    // size holds height and width only.
    if (!allAtLeast(conv->strides, 4, 1) || !allAtLeast(conv->dilations, 4, 1) ||
        !allAtLeast(conv->kernelSize, 2, 1)) {
        report.layerProblem(layer, "strides " + formatInts(conv->strides) + ", dilations " +
                                       formatInts(conv->dilations) + " and kernel size " +
                                       formatInts(conv->kernelSize) + " must all be >= 1");
        return;
    }
    // After the parameter checks, a deconvolution only has its pads checked. Its extents, groups
    // and weight counts are not checked here.
    if (deconv) {
        // A transposed window computes its extents the other way round.
        if (!allAtLeast(conv->pads, 4, 0))
            report.layerProblem(layer, "pads " + formatInts(conv->pads) + " must be 4 entries >= 0");
        return;
    }
    // These axes index strides and dilations in stored order, while `in` and `out` are already
    // N,C,H,W.
    std::size_t const hAxis = report.nhwc() ? 1 : 2, wAxis = report.nhwc() ? 2 : 3;
    // Effective window of a dilated kernel: for example, dilation 2 and kernel 3 give 2 * 2 + 1 =
    // 5.
    int const effH = conv->dilations[hAxis] * (conv->kernelSize[0] - 1) + 1;
    int const effW = conv->dilations[wAxis] * (conv->kernelSize[1] - 1) + 1;
    // VALID with nonzero pads is reported by itself. VALID with zero pads goes through the extent
    // check like the other pad types.
    if (conv->padType == "VALID" && conv->pads != std::vector<int>{0, 0, 0, 0})
        report.layerProblem(layer, "VALID padding with pads " + formatInts(conv->pads));
    else
        checkExtents(report, layer, in, out, conv->pads, effH, effW, conv->strides[hAxis], conv->strides[wAxis]);

    int const channels = in[1];
    int const group = conv->group;
    // `group < 1` is tested before the modulo, so there is no division by zero. The return also
    // keeps the per-group division below safe.
    if (group < 1 || channels % group != 0 || conv->outputChannels % group != 0) {
        report.layerProblem(layer, std::to_string(group) + " group(s) do not divide " + std::to_string(channels) +
                                       " input and " + std::to_string(conv->outputChannels) + " output channels");
        return;
    }
    // An `inputChannels` of 0 is not compared.
    if (conv->inputChannels != 0 && conv->inputChannels != channels)
        report.layerProblem(layer, "the kernel reads " + std::to_string(conv->inputChannels) +
                                       " input channels but input blob '" + layer.getInputs()[0] + "' has " +
                                       std::to_string(channels));
    if (out[1] != conv->outputChannels)
        report.layerProblem(layer, "the kernel writes " + std::to_string(conv->outputChannels) +
                                       " channels but output blob '" + layer.getOutputs()[0] + "' has " +
                                       std::to_string(out[1]));
    // For example, 64 output channels, 32 input channels in 2 groups and a 3x3 kernel need 64 * 16
    // * 9 = 9216. The product is in 64 bits so it cannot overflow an int.
    uint64_t const needed = uint64_t(conv->outputChannels) * uint64_t(channels / group) *
                            uint64_t(conv->kernelSize[0]) * uint64_t(conv->kernelSize[1]);
    // A count of 0 (no buffer) is not reported. Any other count must equal `needed` exactly.
    auto const count = [&](std::size_t given, char const* what) {
        if (given != 0 && given != needed)
            report.layerProblem(layer, std::string("has ") + std::to_string(given) + " " + what + "; " +
                                           std::to_string(conv->outputChannels) + " output channels x " +
                                           std::to_string(channels / group) + " input channels per group x " +
                                           std::to_string(conv->kernelSize[0]) + "x" +
                                           std::to_string(conv->kernelSize[1]) + " need " + std::to_string(needed));
    };
    count(conv->weights ? conv->weights->size() : 0, "weights");
    count(conv->floatWeights ? conv->floatWeights->size() : 0, "float weights");
    // Biases must number one per output channel when present.
    auto const perChannel = [&](std::size_t given, char const* what) {
        if (given != 0 && given != std::size_t(conv->outputChannels))
            report.layerProblem(layer, std::string("has ") + std::to_string(given) + " " + what + " for " +
                                           std::to_string(conv->outputChannels) + " output channels");
    };
    perChannel(conv->biases ? conv->biases->size() : 0, "biases");
    perChannel(conv->floatBiases ? conv->floatBiases->size() : 0, "float biases");
}

void checkPooling(Report& report, NNLayer const& layer)
{
    if (layer.getType() != "Pooling")
        return;
    auto const* pool = dynamic_cast<PoolAttr const*>(layer.getAttr().get());
    if (!pool) {
        report.layerProblem(layer, "has no pooling parameters");
        return;
    }
    std::vector<int> in, out;
    if (!spatialShapes(report, layer, in, out))
        return;
    // Unlike the convolution kernel, the pooling window has 4 entries in stored order.
    if (!allAtLeast(pool->strides, 4, 1) || !allAtLeast(pool->kernel, 4, 1)) {
        report.layerProblem(layer, "strides " + formatInts(pool->strides) + " and window " +
                                       formatInts(pool->kernel) + " must be 4 entries >= 1");
        return;
    }
    // Axis indices into the stored-order window and strides: N,H,W,C puts channels last, N,C,H,W
    // puts them second.
    std::size_t const cAxis = report.nhwc() ? 3 : 1, hAxis = report.nhwc() ? 1 : 2, wAxis = report.nhwc() ? 2 : 3;
    // The NPU pools each channel over height and width only.
    if (pool->kernel[0] != 1 || pool->kernel[cAxis] != 1 || pool->strides[0] != 1 || pool->strides[cAxis] != 1) {
        report.layerProblem(layer, "window " + formatInts(pool->kernel) + " or strides " + formatInts(pool->strides) +
                                       " reach across batch or channels; only height and width can be pooled");
        return;
    }
    // `in` and `out` are N,C,H,W here, so indices 0 and 1 are batch and channels.
    if (out[0] != in[0] || out[1] != in[1])
        report.layerProblem(layer, "output blob '" + layer.getOutputs()[0] + "' " + formatInts(out) +
                                       " (N,C,H,W) does not keep the input's batch and channels " + formatInts(in));
    // As for convolution, only VALID with nonzero pads skips the extent check.
    if (pool->padType == "VALID" && pool->pads != std::vector<int>{0, 0, 0, 0})
        report.layerProblem(layer, "VALID padding with pads " + formatInts(pool->pads));
    else
        checkExtents(report, layer, in, out, pool->pads, pool->kernel[hAxis], pool->kernel[wAxis],
                     pool->strides[hAxis], pool->strides[wAxis]);
}

} // namespace validation
} // namespace QELM
