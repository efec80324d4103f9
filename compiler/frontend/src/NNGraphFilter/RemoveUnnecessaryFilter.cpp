// Removes Flatten and Reshape layers that change nothing the NPU sees: those
// keeping the shape, and those at the very end of the network (alone or in
// front of a final Concat). A Reshape right after the network input stays.
// Dropout is the identity at inference: its consumers must read its
// producer's buffer, which only unlinking it gives them.
#include "NNGraphFilter.h"

#include "NNGraph.h"

namespace QELM {

bool RemoveUnnecessaryFilter::needsFilter(NNGraphNode const& node) const
{
    NodeLayerType const type = node.attr().type();
    if (type == LT_Dropout)
        return !node.prev().empty();
    if (type != LT_Flatten && type != LT_Reshape)
        return false;
    NNGraphNode const* producer = node.firstPrev();
    if (producer != nullptr && producer->attr().type() == LT_Input)
        return false;
    if (isSameShape(node))
        return true;
    return isLastNode(node);
}

bool RemoveUnnecessaryFilter::isSameShape(NNGraphNode const& node) const
{
    std::vector<int> const in = node.attr().getInputShape(0);
    std::vector<int> const out = node.attr().getOutputShape(0);
    // A Flatten compares only the leading extents: [1, C, 1, 1] to [1, C] keeps the shape.
    if (node.attr().type() != LT_Flatten && in.size() != out.size())
        return false;
    if (in.size() < out.size())
        return false;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != in[i])
            return false;
    return true;
}

bool RemoveUnnecessaryFilter::isLastNode(NNGraphNode const& node) const
{
    if (node.next().empty())
        return true;
    if (node.next().size() != 1)
        return false;
    NNGraphNode const* consumer = node.next()[0];
    return consumer->attr().type() == LT_Concat && consumer->next().empty();
}

void RemoveUnnecessaryFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    removeAll(graph, candidates);
}

void RemoveUnnecessaryFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " will be skipped as unnecessary");
}

} // namespace QELM
