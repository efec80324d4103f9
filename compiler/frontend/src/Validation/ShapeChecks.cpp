// Blob shapes, element-wise operands, reshapes and fully connected layers.
#include <cstdint>
#include <limits>

#include "Validation/ValidationChecks.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {
namespace validation {

namespace {

// The most values one blob may hold: extents and offsets of every buffer
// then fit the 32-bit fields of the backend and the int arithmetic of shapes.
constexpr int64_t kMaxBlobValues = std::numeric_limits<int32_t>::max();

// The value count, or -1 when it exceeds kMaxBlobValues (or a dimension is
// not positive).
int64_t elementCount(std::vector<int> const& shape)
{
    int64_t n = 1;
    for (int d : shape) {
        if (d < 1 || __builtin_mul_overflow(n, int64_t(d), &n) || n > kMaxBlobValues)
            return -1;
    }
    return n;
}

// Flattened N,H,W,C data reads the same as flattened N,C,H,W data when a
// sample has a single channel or a single pixel.
bool sameOrderInBothLayouts(std::vector<int> const& nchw) { return nchw[1] == 1 || nchw[2] * nchw[3] == 1; }

} // namespace

void checkBlobShapes(Report& report, NNLayer const& layer)
{
    std::vector<std::string> blobs = layer.getInputs();
    blobs.insert(blobs.end(), layer.getOutputs().begin(), layer.getOutputs().end());
    for (auto const& blob : blobs) {
        std::vector<int> const shape = report.storedShape(layer, blob);
        bool usable = shape.size() == 2 || shape.size() == 4;
        for (int d : shape)
            usable = usable && d >= 1;
        if (!usable) {
            report.layerProblem(layer, "blob '" + blob + "' has shape " + formatInts(shape) +
                                           "; a shape has 2 or 4 entries, all >= 1");
            return;
        }
        if (elementCount(shape) < 0) {
            report.layerProblem(layer, "blob '" + blob + "' has shape " + formatInts(shape) + ", more than " +
                                           std::to_string(kMaxBlobValues) + " values");
            return;
        }
    }
}

void checkEltwise(Report& report, NNLayer const& layer)
{
    if (layer.getType() != "Eltwise")
        return;
    auto const& inputs = layer.getInputs();
    if (inputs.size() < 2) {
        report.layerProblem(layer, "reads " + std::to_string(inputs.size()) + " blob(s); it needs at least 2");
        return;
    }
    // The NPU combines equal extents only: no broadcasting.
    std::vector<int> const first = report.nchwShape(layer, inputs[0]);
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        std::vector<int> const other = report.nchwShape(layer, inputs[i]);
        if (other != first)
            report.layerProblem(layer, "input blobs '" + inputs[0] + "' " + formatInts(first) + " and '" +
                                           inputs[i] + "' " + formatInts(other) + " (N,C,H,W) differ");
    }
    std::vector<int> const out = report.nchwShape(layer, layer.getOutputs()[0]);
    if (out != first)
        report.layerProblem(layer, "output blob '" + layer.getOutputs()[0] + "' " + formatInts(out) +
                                       " (N,C,H,W) differs from its inputs " + formatInts(first));
}

void checkReshape(Report& report, NNLayer const& layer)
{
    if (layer.getType() != "Reshape" || layer.getInputs().empty() || layer.getOutputs().empty())
        return;
    auto const* reshape = dynamic_cast<ReshapeAttr const*>(layer.getAttr().get());
    if (!reshape) {
        report.layerProblem(layer, "has no reshape parameters");
        return;
    }
    std::string const& inBlob = layer.getInputs()[0];
    std::string const& outBlob = layer.getOutputs()[0];
    std::vector<int> const in = report.storedShape(layer, inBlob);
    std::vector<int> const out = report.storedShape(layer, outBlob);
    // The graph's reshape carries the dimensions as they are: no -1 left.
    if (reshape->dims != out) {
        report.layerProblem(layer, "dimensions " + formatInts(reshape->dims) + " differ from output blob '" +
                                       outBlob + "' " + formatInts(out));
        return;
    }
    if (elementCount(in) != elementCount(out)) {
        report.layerProblem(layer, "input " + formatInts(in) + " holds " + std::to_string(elementCount(in)) +
                                       " values, output " + formatInts(out) + " " +
                                       std::to_string(elementCount(out)));
        return;
    }
    // The graph holds N,C,H,W data; a reshape of N,H,W,C data that moves
    // values between channels and pixels would read them in another order.
    if (report.nhwc() &&
        !(sameOrderInBothLayouts(report.nchwShape(layer, inBlob)) &&
          sameOrderInBothLayouts(report.nchwShape(layer, outBlob))))
        report.layerProblem(layer, "reshaping N,H,W,C data " + formatInts(in) + " to " + formatInts(out) +
                                       " reorders values between channels and pixels; the NPU's reshape keeps "
                                       "N,C,H,W order");
}

void checkInnerProduct(Report& report, NNLayer const& layer)
{
    if (layer.getType() != "InnerProduct" || layer.getInputs().empty())
        return;
    auto const* ip = dynamic_cast<InnerProductAttr const*>(layer.getAttr().get());
    if (!ip) {
        report.layerProblem(layer, "has no inner-product parameters");
        return;
    }
    std::vector<int> const in = report.nchwShape(layer, layer.getInputs()[0]);
    uint64_t const needed = uint64_t(ip->outputCount) * uint64_t(in[1]) * uint64_t(in[2]) * uint64_t(in[3]);
    auto const count = [&](std::size_t given, char const* what) {
        if (given != 0 && given != needed)
            report.layerProblem(layer, "has " + std::to_string(given) + " " + what + "; " +
                                           std::to_string(ip->outputCount) + " outputs over input " +
                                           formatInts(in) + " (N,C,H,W) need " + std::to_string(needed));
    };
    count(ip->weights ? ip->weights->size() : 0, "weights");
    count(ip->floatWeights ? ip->floatWeights->size() : 0, "float weights");
}

} // namespace validation
} // namespace QELM
