// Output shifts of the fixed-point path: per output channel, how far the
// accumulator is shifted right to land on the output's fractional length.
// Without a data path every channel gets the node's width w4; with one, the
// prepared shift file is read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "FixedPointFiles.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"

namespace QELM {

using namespace fixedpoint;

namespace {

// Every channel's shift (little-endian over its bytes) must be one the
// arithmetic defines.
void requireDefinedShifts(NNGraphNode const& node, std::string const& path, std::size_t channels,
                          std::size_t bytesPerChannel, char const* when)
{
    // These are the bytes setShift has just stored on the node. Each channel holds bytesPerChannel
    // consecutive bytes, least significant first, so with 2 bytes per channel, channel 3 is read
    // from bytes 6 and 7.
    std::vector<unsigned char> const& bytes = node.attr().shiftData()->data();
    for (std::size_t c = 0; c < channels; ++c) {
        uint64_t value = 0;
        bool beyond64Bits = false;
        for (std::size_t k = 0; k < bytesPerChannel; ++k) {
            unsigned char const b = bytes[c * bytesPerChannel + k];
            // Only the first eight bytes fit in a uint64_t. A non-zero byte past them makes the
            // value unprintable as a number, so the message says "beyond 64 bits" instead.
            if (k < 8)
                value |= uint64_t(b) << (8 * k);
            else
                beyond64Bits = beyond64Bits || b != 0;
        }
        // The refusal names the channel, its value (or that it exceeds 64 bits) and the range 0 to
        // kMaxShift.
        if (beyond64Bits || value > kMaxShift)
            refuse(node, "data file \"" + path + "\": the shift of output channel " + std::to_string(c) + when +
                             " is " + (beyond64Bits ? std::string("beyond 64 bits") : std::to_string(value)) +
                             "; the NPU's arithmetic defines shifts of 0 to " + std::to_string(kMaxShift));
    }
}

} // namespace

void NNGraphNodeShiftFiller::run(NNGraphNode& node)
{
    if (needsShift(node))
        setShift(node);
}

// Fully connected and deconvolution layers always get shifts. A convolution gets them only when
// isConvolutionFakeLayer is false, and every other type gets none.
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
    // Width 16 gives 2 bytes per channel and width 8 gives 1.
    std::size_t const bytesPerChannel = _dataBitWidth / 8;
    auto const blob = attr.getBlobParam(0);
    // The output channel count is read from shape entry 1 for a deconvolution and entry 0
    // otherwise.
    std::size_t const entry = attr.type() == LT_Deconvolution ? 1 : 0;
    // A missing or too short shape, or a negative count, is refused before the cast to size_t,
    // which would turn a negative count into a huge one.
    if (!blob->shape || blob->shape->size() <= entry || blob->shape->at(entry) < 0)
        refuse(node, "its weights have no output channel count");
    std::size_t const channels = static_cast<std::size_t>(blob->shape->at(entry));

    if (sourceFor(_dataPath) == Source::Widths) {
        // Quantisation width index 4 is written as the shift of every channel.
        uint32_t const value = attr.quantizationWidth(4);
        // The bytes are charged to the compile budget before anything is allocated.
        CompileBudget::charge(channels, bytesPerChannel, layerNameOf(node), "the shifts");
        auto shift = std::make_shared<NPUShiftMemoryData>();
        // Each channel gets the value little-endian, from its low four bytes, with zeros beyond
        // them. For example, value 5 with 2 bytes per channel is stored as 05 00.
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < bytesPerChannel; ++k)
                shift->push_back(k < 4 ? static_cast<unsigned char>((value >> (8 * k)) & 0xFF) : 0);
        attr.setShiftData(shift);
        return;
    }
    // Read from "<data path>/<layer name>_shift.bin".
    std::string const path = preparedFileName(_dataPath, layerNameOf(node), "_shift.bin");
    auto shift = readPrepared<NPUShiftFileData>(node, path);
    // The number of bytes read is checked against channels × bytesPerChannel before any channel is
    // indexed.
    requireCount(node, path, shift->data().size(), channels * bytesPerChannel, "shift bytes");
    // The data is set on the node first, because requireDefinedShifts reads it back from there.
    attr.setShiftData(shift);
    requireDefinedShifts(node, path, channels, bytesPerChannel, "");
    // Only fractional-length files can have had their output lengths lowered. The adjusted shifts
    // are checked again, since the increase may carry them past kMaxShift.
    if (sourceFor(_dataPath) == Source::FractionalFiles) {
        followLoweredOutputFractionalLengths(node, channels, bytesPerChannel);
        requireDefinedShifts(node, path, channels, bytesPerChannel,
                             " once its lowered output fractional length is followed");
    }
}
// The prepared shifts land on the output fractional lengths of the file. On
// SOC0 the fractional-length filler may have lowered them for an element-wise
// consumer; each channel's shift then grows by what its output lost.
void NNGraphNodeShiftFiller::followLoweredOutputFractionalLengths(NNGraphNode& node, std::size_t channels,
                                                                   std::size_t bytesPerChannel)
{
    // There is nothing to adjust without fractional-length data, or when the width is below 8 and
    // so gives zero bytes per channel.
    auto const& fractionalLengths = node.attr().fractionalLengthData();
    if (!fractionalLengths || bytesPerChannel == 0)
        return;
    std::vector<unsigned char> const& lowered = fractionalLengths->getOutFractionalLength();
    std::string const path = preparedFileName(_dataPath, layerNameOf(node), "_out_fl.bin");
    auto const file = readPrepared<NPUFractionalLengthFileData>(node, path);
    std::vector<unsigned char> const& original = file->getOutFractionalLength();
    // Nothing changes when no length was lowered, or when either list's length differs from the
    // channel count.
    if (original == lowered || original.size() != channels || lowered.size() != channels)
        return;
    std::vector<unsigned char> const& bytes = node.attr().shiftData()->data();
    CompileBudget::charge(channels, bytesPerChannel, layerNameOf(node), "the adjusted shifts");
    auto adjusted = std::make_shared<NPUShiftMemoryData>();
    // Only the low four bytes carry value. With 2 bytes per channel, valueBits is 16 and the
    // adjusted shift must stay below 65536.
    unsigned int const valueBits = static_cast<unsigned int>(std::min<std::size_t>(bytesPerChannel, 4) * 8);
    for (std::size_t c = 0; c < channels; ++c) {
        uint64_t value = 0;
        for (std::size_t k = 0; k < bytesPerChannel && k < 4; ++k)
            value |= uint64_t(bytes[c * bytesPerChannel + k]) << (8 * k);
        // Fractional lengths are signed bytes, and the shift grows by original minus lowered. For
        // example, an original of 7 lowered to 5 turns a shift of 3 into 5.
        value += static_cast<uint64_t>(static_cast<signed char>(original[c]) - static_cast<signed char>(lowered[c]));
        if (value >= (uint64_t(1) << valueBits))
            refuse(node, "the shift of output channel " + std::to_string(c) +
                             " no longer fits its bytes once its output fractional length is lowered");
        for (std::size_t k = 0; k < bytesPerChannel; ++k)
            adjusted->push_back(k < 4 ? static_cast<unsigned char>((value >> (8 * k)) & 0xFF) : 0);
    }
    // The adjusted in-memory data replaces the data read from the file.
    node.attr().setShiftData(adjusted);
}

} // namespace QELM
