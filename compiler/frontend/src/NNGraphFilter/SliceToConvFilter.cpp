// A slice of the channels at one point would become two 1x1 convolutions that
// select their channels. The source framework gives no slice parameters, so
// asking for them refuses the network, naming the slice.
#include "NNGraphFilter.h"

#include <stdexcept>
#include <string>

#include "NNGraph.h"

namespace QELM {

bool SliceToConvFilter::needsFilter(NNGraphNode const& node) const
{
    if (node.attr().type() != LT_Slice)
        return false;
    NNGraphAttribute const attr = node.attr();
    std::shared_ptr<NNGraphSliceParam> param;
    try {
        param = attr.getSliceParam();
    } catch (std::runtime_error const& e) {
        auto const& layer = node.attr().layer();
        throw std::runtime_error("layer '" + layer->getName() + "' (" + layer->getType() + "): " + e.what());
    }
    return param && param->axis == 1 && param->points && param->points->size() == 1;
}

void SliceToConvFilter::doFilter(std::shared_ptr<NNGraph> const&, VectorNodes_t& candidates)
{
    // Unreachable while the slice parameters are refused above.
    if (!candidates.empty()) {
        auto const& layer = candidates.front()->attr().layer();
        throw std::runtime_error("layer '" + layer->getName() + "' (Slice): replacing a slice by convolutions is "
                                 "not supported");
    }
}

void SliceToConvFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " Replace Slice with Convolution ");
}

} // namespace QELM
