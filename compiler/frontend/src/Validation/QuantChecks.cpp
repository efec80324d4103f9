// Quantisation values the NPU can hold: zero points are bytes, and a
// convolution's requantisation multiplier must leave a non-zero slope (with
// per-channel weight scales: every channel's, unless the channel folds).
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "CompileOptions.h"
#include "Requantization.h"
#include "Validation/ValidationChecks.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {
namespace validation {

namespace {

void zeroPointsAreBytes(Report& report, NNLayer const& layer, std::vector<unsigned int> const& zeroPoints,
                        char const* what)
{
    for (unsigned int zp : zeroPoints) {
        // Values 0 to 255 pass. The first one beyond is reported and the scan stops, so a list
        // yields at most one problem.
        if (zp <= 255)
            continue;
        // Negative int8 zero points arrive as their two's-complement pattern.
        report.layerProblem(layer, std::string(what) + " zero point " + std::to_string(static_cast<int>(zp)) +
                                       " is outside 0..255 (uint8 data only)");
        return;
    }
}

// Weights may carry one scale for all output channels or one per output
// channel; the NPU holds one weight zero point, so per-channel zero points
// must agree.
void checkWeightQuantisation(Report& report, NNLayer const& layer, std::vector<float> const& scales,
                             std::vector<unsigned int> const& zeroPoints, int outputChannels)
{
    // No scale or a single scale passes. Otherwise the count must equal outputChannels, so 3
    // scales for 4 channels is reported.
    if (scales.size() > 1 && scales.size() != static_cast<std::size_t>(outputChannels))
        report.layerProblem(layer, std::to_string(scales.size()) + " weight scales for " +
                                       std::to_string(outputChannels) +
                                       " output channels; one, or one per output channel, expected");
    // Each zero point is compared with the first, and only the first mismatch is reported. An
    // empty list never enters the loop, so zeroPoints[0] is not read.
    for (unsigned int zp : zeroPoints) {
        if (zp == zeroPoints[0])
            continue;
        report.layerProblem(layer, "weight zero points differ between output channels (" +
                                       std::to_string(zeroPoints[0]) + " and " + std::to_string(zp) +
                                       "); the NPU holds one per layer");
        return;
    }
}

void checkRequantisation(Report& report, NNLayer const& layer, ConvAttr const& conv)
{
    // If any of the three scale lists is missing, there is nothing to compute and the check is
    // skipped.
    if (conv.inputScales.empty() || conv.weightScales.empty() || conv.outputScales.empty())
        return;
    if (conv.weightScales.size() > 1) {
        // The count mismatch is already reported by checkWeightQuantisation, so it is not reported
        // twice.
        if (conv.weightScales.size() != static_cast<std::size_t>(conv.outputChannels))
            return;  // reported with the weight quantisation
        try {
            // The result is discarded; the call is made for its exception, whose message already
            // names the layer and the channel.
            computeChannelRequantizations(layer.getName(), conv);
        } catch (std::runtime_error const& e) {
            report.problem(e.what());
        }
        return;
    }
    // With per-tensor scales, only the first entry of each list is used.
    float const in = conv.inputScales[0], weight = conv.weightScales[0], out = conv.outputScales[0];
    try {
        Requantization const r = computeRequantization(layer.getName(), in, weight, out);
        // A slope of 0 passes computeRequantization but makes every output the zero point, so it
        // is reported with the multiplier and its three scales.
        if (r.slope == 0) {
            std::ostringstream os;
            os << "requantisation multiplier " << in * weight / out << " (input scale " << in << " x weight scale "
               << weight << " / output scale " << out << ") rounds to a slope of 0: every output would be the zero "
               << "point";
            report.layerProblem(layer, os.str());
        }
    } catch (std::runtime_error const& e) {
        report.problem(e.what());
    }
}

// A pooling (and a padding layer, which the NPU runs as one) passes codes on
// without requantising them, so its output must carry its input's
// quantisation.
void checkPoolingKeepsItsQuantisation(Report& report, NNLayer const& layer, QuantValues const& input,
                                      QuantValues const& output, char const* what)
{
    // Without a scale on both sides there is nothing to compare.
    if (input.scales.empty() || output.scales.empty())
        return;
    float const in = input.scales[0], out = output.scales[0];
    // The tolerance is relative, 1e-6 of the larger magnitude. For example, 0.5 and 0.5000004
    // differ by 4e-7, which is within 5e-7, so they count as the same scale.
    bool const sameScale = std::fabs(in - out) <= 1e-6f * std::fmax(std::fabs(in), std::fabs(out));
    // A missing zero point on either side counts as agreeing.
    bool const sameZeroPoint = input.zeroPoints.empty() || output.zeroPoints.empty() ||
                               input.zeroPoints[0] == output.zeroPoints[0];
    if (sameScale && sameZeroPoint)
        return;
    std::ostringstream os;
    // A missing zero point is printed as 0.
    os << what << " cannot requantise, but its input (scale " << in << ", zero point "
       << (input.zeroPoints.empty() ? 0u : input.zeroPoints[0]) << ") and output (scale " << out
       << ", zero point " << (output.zeroPoints.empty() ? 0u : output.zeroPoints[0]) << ") differ";
    report.layerProblem(layer, os.str());
}

} // namespace

void checkQuantisation(Report& report, NNLayer const& layer)
{
    LayerAttr const* attr = layer.getAttr().get();
    // Attributes are tried in the order convolution, pooling, basic, and only the first matching
    // branch runs.
    if (auto const* conv = dynamic_cast<ConvAttr const*>(attr)) {
        zeroPointsAreBytes(report, layer, conv->inputZeroPoints, "input");
        zeroPointsAreBytes(report, layer, conv->outputZeroPoints, "output");
        zeroPointsAreBytes(report, layer, conv->weightZeroPoints, "weight");
        checkWeightQuantisation(report, layer, conv->weightScales, conv->weightZeroPoints, conv->outputChannels);
        // Requantisation is checked only on quantised input and only for layers of type
        // "Convolution"; other layers carrying ConvAttr get the zero-point and weight checks
        // alone.
        if (CompileOptions::GetInstance().inputKind == 1 && layer.getType() == "Convolution")
            checkRequantisation(report, layer, *conv);
    } else if (auto const* pool = dynamic_cast<PoolAttr const*>(attr)) {
        zeroPointsAreBytes(report, layer, pool->inputZeroPoints, "input");
        zeroPointsAreBytes(report, layer, pool->outputZeroPoints, "output");
        if (CompileOptions::GetInstance().inputKind == 1)
            checkPoolingKeepsItsQuantisation(report, layer, {pool->inputScales, pool->inputZeroPoints},
                                             {pool->outputScales, pool->outputZeroPoints}, "a pooling");
    } else if (auto const* basic = dynamic_cast<BasicAttr const*>(attr)) {
        zeroPointsAreBytes(report, layer, basic->input.zeroPoints, "input");
        zeroPointsAreBytes(report, layer, basic->output.zeroPoints, "output");
        // Element-wise and fully connected attributes add their own checks on top of the basic
        // input and output ones.
        if (auto const* eltwise = dynamic_cast<EltwiseAttr const*>(attr))
            zeroPointsAreBytes(report, layer, eltwise->input2.zeroPoints, "second input");
        if (auto const* ip = dynamic_cast<InnerProductAttr const*>(attr)) {
            zeroPointsAreBytes(report, layer, ip->weight.zeroPoints, "weight");
            checkWeightQuantisation(report, layer, ip->weight.scales, ip->weight.zeroPoints, ip->outputCount);
        }
        // A padding layer's quantisation must pass through unchanged, but this is checked only on
        // the quantised path.
        if (dynamic_cast<AsymmetricPadAttr const*>(attr) && CompileOptions::GetInstance().inputKind == 1)
            checkPoolingKeepsItsQuantisation(report, layer, basic->input, basic->output, "a padding layer");
    }
}

} // namespace validation
} // namespace QELM
