// Output shifts of the fixed-point path: per output channel, how far the
// accumulator is shifted right to land on the output's fractional length.
// Without a data path every channel gets the node's width w4; with one, the
// prepared shift file is read.
#include <string>

#include "FixedPointFiles.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"

namespace QELM {

using namespace fixedpoint;

void NNGraphNodeShiftFiller::run(NNGraphNode& node)
{
    if (needsShift(node))
        setShift(node);
}

bool NNGraphNodeShiftFiller::needsShift(NNGraphNode const& node) const
{
    switch (node.attr().type()) {
    case LT_InnerProduct:
    case LT_Deconvolution: return true;
    case LT_Convolution: return !isConvolutionFakeLayer(node);
    default: return false;
    }
}

void NNGraphNodeShiftFiller::setShift(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    std::size_t const bytesPerChannel = _dataBitWidth / 8;
    auto const blob = attr.getBlobParam(0);
    std::size_t const entry = attr.type() == LT_Deconvolution ? 1 : 0;
    if (!blob->shape || blob->shape->size() <= entry || blob->shape->at(entry) < 0)
        refuse(node, "its weights have no output channel count");
    std::size_t const channels = static_cast<std::size_t>(blob->shape->at(entry));

    if (sourceFor(_dataPath) == Source::Widths) {
        uint32_t const value = attr.quantizationWidth(4);
        auto shift = std::make_shared<NPUShiftMemoryData>();
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < bytesPerChannel; ++k)
                shift->push_back(k < 4 ? static_cast<unsigned char>((value >> (8 * k)) & 0xFF) : 0);
        attr.setShiftData(shift);
        return;
    }
    std::string const path = preparedFileName(_dataPath, layerNameOf(node), "_shift.bin");
    auto shift = readPrepared<NPUShiftFileData>(node, path);
    requireCount(node, path, shift->data().size(), channels * bytesPerChannel, "shift bytes");
    attr.setShiftData(shift);
}

} // namespace QELM
