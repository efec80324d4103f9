// Multiple-input data of an element-wise operation: the fractional lengths of
// each input and of the output, per channel, so that the NPU can bring the
// inputs to a common scale before adding them. Built from the fractional
// lengths the fractional-length filler attached (or, without a data path,
// from the quantisation widths), or read from the prepared files.
#include <algorithm>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "FixedPointFiles.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"

namespace QELM {

using namespace fixedpoint;

namespace {

// The add lifts every input to the finest of its inputs' and output's
// fractional lengths; the arithmetic defines lifts of at most
// kMaxFractionalLengthStep bits.
void requireDefinedLengthSteps(NNGraphNode const& node, NPUMultipleInputData& data, std::size_t inputs,
                               std::size_t channels, std::string const& dataPath)
{
    // Each channel's range starts at the output's fractional length. The loop stops at the shorter
    // of `channels` and the output vector, so a short output list checks fewer channels and never
    // reads past its end.
    std::vector<unsigned char> const& out = data.getOutputFractionalLength();
    for (std::size_t c = 0; c < channels && c < out.size(); ++c) {
        // Bytes are read as signed values, so a negative fractional length compares below a
        // positive one instead of wrapping to a large number.
        int finest = static_cast<signed char>(out[c]);
        int coarsest = finest;
        // Indexing each input at `c` relies on the caller: setMultipleInput first checks that
        // every input holds ifmDepth entries, and `channels` is at most ifmDepth.
        for (std::size_t k = 0; k < inputs; ++k) {
            int const f = static_cast<signed char>(data.getFractionalLengthData(static_cast<unsigned int>(k))[c]);
            finest = std::max(finest, f);
            coarsest = std::min(coarsest, f);
        }
        // Example: output 4, inputs 2 and 9 give finest 9 and coarsest 2, a spread of 7. The
        // channel passes only if kMaxFractionalLengthStep is at least 7.
        if (finest - coarsest <= kMaxFractionalLengthStep)
            continue;
        // File names are added to the message only when the data came from prepared files, so the
        // user knows which files to correct.
        std::string files;
        if (sourceFor(dataPath) == Source::PreparedFiles) {
            std::string const name = preparedFileName(dataPath, layerNameOf(node), "");
            files = " (data files \"" + name + "_fl<k>.bin\" and \"" + name + "_out_fl.bin\")";
        }
        refuse(node, "the fractional lengths of channel " + std::to_string(c) + files + " lie " +
                         std::to_string(finest - coarsest) + " apart; the NPU's arithmetic defines an add over at "
                         "most " + std::to_string(kMaxFractionalLengthStep));
    }
}

} // namespace

void NNGraphNodeMultipleInputFiller::run(NNGraphNode& node)
{
    if (needsMultipleInput(node))
        setMultipleInput(node);
}

bool NNGraphNodeMultipleInputFiller::needsMultipleInput(NNGraphNode const& node) const
{
    return node.attr().type() == LT_Eltwise;
}

void NNGraphNodeMultipleInputFiller::setMultipleInput(NNGraphNode& node)
{
    NNGraphAttribute& attr = node.attr();
    if (attr.type() != LT_Eltwise)
        refuse(node, "only an element-wise operation has multiple-input data");
    std::size_t const inputs = node.prev().size();
    // The input count comes from the graph's producers, not from the layer, and must lie within
    // the memory data's fixed number of input slots.
    if (inputs < 2 || inputs > NPUMultipleInputMemoryData::kMaxInputs)
        refuse(node, "an element-wise operation needs two to " +
                         std::to_string(NPUMultipleInputMemoryData::kMaxInputs) + " producers, it has " +
                         std::to_string(inputs));
    std::size_t const ifmDepth = inputChannels(node);
    std::size_t const ofmDepth = outputChannels(node);
    // Only data built here is charged to the budget. Example: 3 inputs, input depth 64, output
    // depth 64 charge 3 × 64 + 64 = 256 entries.
    if (sourceFor(_dataPath) != Source::PreparedFiles)
        CompileBudget::charge(uint64_t(inputs) * ifmDepth + ofmDepth, 1, layerNameOf(node),
                              "the multiple-input fractional lengths");

    switch (sourceFor(_dataPath)) {
    case Source::PreparedFiles: {
        std::string const name = preparedFileName(_dataPath, layerNameOf(node), "");
        attr.setMultipleInputData(readPrepared<NPUMultipleInputFileData>(
            node, name, static_cast<unsigned int>(inputs), static_cast<unsigned int>(ifmDepth),
            static_cast<unsigned int>(ofmDepth)));
        break;
    }
    // Each input's channels all take that producer's quantization width, and the output's channels
    // take this node's, one value repeated over the depth.
    case Source::Widths: {
        // Every feature is at its producer's output width.
        auto data = std::make_shared<NPUMultipleInputMemoryData>();
        for (std::size_t k = 0; k < inputs; ++k)
            data->getFractionalLengthData(static_cast<unsigned int>(k))
                .assign(ifmDepth, static_cast<unsigned char>(node.prev()[k]->attr().quantizationWidth(1)));
        data->getOutputFractionalLength().assign(ofmDepth, static_cast<unsigned char>(attr.quantizationWidth(1)));
        attr.setMultipleInputData(data);
        break;
    }
    // Per-input and output vectors are copied as they stand from the fractional-length data
    // already attached to this node. Their lengths are checked below.
    case Source::FractionalFiles: {
        auto const& fls = attr.fractionalLengthData();
        if (!fls)
            refuse(node, "no fractional lengths to build its multiple-input data from");
        auto data = std::make_shared<NPUMultipleInputMemoryData>();
        for (std::size_t k = 0; k < inputs; ++k)
            data->getFractionalLengthData(static_cast<unsigned int>(k)) =
                fls->getInFractionalLength(static_cast<unsigned int>(k));
        data->getOutputFractionalLength() = fls->getOutFractionalLength();
        attr.setMultipleInputData(data);
        break;
    }
    }

    // Sizes are checked after every source, because prepared files and attached fractional lengths
    // can hold any count.
    auto const& result = attr.multipleInputData();
    for (std::size_t k = 0; k < inputs; ++k) {
        std::size_t const size = result->getFractionalLengthData(static_cast<unsigned int>(k)).size();
        if (size != ifmDepth)
            refuse(node, "input " + std::to_string(k) + " has " + std::to_string(size) +
                             " fractional lengths, the element-wise operation's input depth is " +
                             std::to_string(ifmDepth));
    }
    // Only channels present on both sides are checked for their spread.
    requireDefinedLengthSteps(node, *result, inputs, std::min(ifmDepth, ofmDepth), _dataPath);
}

} // namespace QELM
