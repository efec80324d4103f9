// Removes the layers the NPU path does not handle (not in the accepted list),
// Split layers (fan-out already expresses the split) and inputs that feed
// nothing. Each removed node's consumers are linked to its producer.
#include "NNGraphFilter.h"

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

void RemoveUnhandledFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    removeAll(graph, candidates);
}

void RemoveUnhandledFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " is not handled");
}

} // namespace QELM
