// Removes the layers the NPU path does not handle (not in the accepted list),
// Split layers (fan-out already expresses the split) and inputs that feed
// nothing. Each removed node's consumers are linked to its producer.
#include "NNGraphFilter.h"

#include <stdexcept>

#include "NNGraph.h"

namespace QELM {

bool RemoveUnhandledFilter::needsFilter(NNGraphNode const& node) const
{
    return isSplitLayer(node) || !isInAcceptedList(node) || isIsland(node);
}

bool RemoveUnhandledFilter::isInAcceptedList(NNGraphNode const& node) const
{
    return LayerList::isInAcceptedLayerList(node.attr().type());
}

bool RemoveUnhandledFilter::isSplitLayer(NNGraphNode const& node) const
{
    return node.attr().type() == LT_Split;
}

bool RemoveUnhandledFilter::isIsland(NNGraphNode const& node) const
{
    return node.next().empty() && node.prev().size() == 1 && !node.prev()[0]->attr().hasParam();
}

namespace {
// Layers that pass their input on unchanged at inference, and a softmax that
// ends the network (the host applies it to the output): removing them keeps
// what the network computes. Any other unhandled layer computes something
// the NPU would silently skip.
bool removable(NNGraphNode const& node)
{
    NodeLayerType const type = node.attr().type();
    return type == LT_Split || type == LT_Dropout || (type == LT_Softmax && node.next().empty());
}
} // namespace

void RemoveUnhandledFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* node : candidates) {
        working(node);
        if (!isIsland(*node) && !removable(*node))
            throw std::runtime_error("the NPU does not handle this layer, and leaving it out would change what "
                                     "the network computes");
    }
    removeAll(graph, candidates);
}

void RemoveUnhandledFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " is not handled");
}

} // namespace QELM
