// Multiple-input data of an element-wise operation: the fractional lengths of
// each input and of the output, per channel, so that the NPU can bring the
// inputs to a common scale before adding them. Built from the fractional
// lengths the fractional-length filler attached (or, without a data path,
// from the quantisation widths), or read from the prepared files.
#include <string>
#include <vector>

#include "FixedPointFiles.h"
#include "NNGraph.h"
#include "NNGraphFixedPointFiller.h"
#include "NPUData.h"
#include "NPUMemoryData.h"

namespace QELM {

using namespace fixedpoint;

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
    if (inputs < 2 || inputs > NPUMultipleInputMemoryData::kMaxInputs)
        refuse(node, "an element-wise operation needs two to " +
                         std::to_string(NPUMultipleInputMemoryData::kMaxInputs) + " producers, it has " +
                         std::to_string(inputs));
    std::size_t const ifmDepth = inputChannels(node);
    std::size_t const ofmDepth = outputChannels(node);

    switch (sourceFor(_dataPath)) {
    case Source::PreparedFiles: {
        std::string const name = preparedFileName(_dataPath, layerNameOf(node), "");
        attr.setMultipleInputData(readPrepared<NPUMultipleInputFileData>(
            node, name, static_cast<unsigned int>(inputs), static_cast<unsigned int>(ifmDepth),
            static_cast<unsigned int>(ofmDepth)));
        break;
    }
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

    auto const& result = attr.multipleInputData();
    for (std::size_t k = 0; k < inputs; ++k) {
        std::size_t const size = result->getFractionalLengthData(static_cast<unsigned int>(k)).size();
        if (size != ifmDepth)
            refuse(node, "input " + std::to_string(k) + " has " + std::to_string(size) +
                             " fractional lengths, the element-wise operation's input depth is " +
                             std::to_string(ifmDepth));
    }
}

} // namespace QELM
