// A grouped convolution with an odd channel count cannot write into, or read
// from, a concatenation's buffer on SOC0 to SOC2: it gets an identity 1x1
// convolution between itself and the concatenation. When a concatenation
// also has an ungrouped odd producer, every grouped consumer gets one.
#include <algorithm>

#include "NNGraph.h"
#include "NNGraphDummyConv.h"
#include "NNGraphFilter.h"

namespace QELM {

namespace {

bool isConvolutionKind(NNGraphNode const& node)
{
    NodeLayerType const t = node.attr().type();
    return t == LT_Convolution || t == LT_Deconvolution;
}

int groupOf(NNGraphNode const& node) { return node.attr().getConvolutionParam()->group; }

bool isGroupedConvolution(NNGraphNode const& node) { return isConvolutionKind(node) && groupOf(node) > 1; }

bool isOdd(int channels) { return channels % 2 != 0; }

void appendOnce(VectorNodes_t& nodes, NNGraphNode* node)
{
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end())
        nodes.push_back(node);
}

} // namespace

bool AddDummyConvFilter::needsFilter(NNGraphNode const& node) const
{
    if (_soc == SOC3 || node.attr().type() != LT_Concat)
        return false;
    auto const grouped = [](NNGraphNode const* n) { return isGroupedConvolution(*n); };
    return std::any_of(node.prev().begin(), node.prev().end(), grouped) ||
           std::any_of(node.next().begin(), node.next().end(), grouped);
}

void AddDummyConvFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* concat : candidates) {
        working(concat);
        VectorNodes_t producers;
        bool ungroupedOddProducer = false;
        for (NNGraphNode* p : concat->prev()) {
            if (!isConvolutionKind(*p) || !isOdd(p->attr().getOutputShape(0).at(1)))
                continue;
            if (groupOf(*p) < 2)
                ungroupedOddProducer = true;
            else
                appendOnce(producers, p);
        }

        VectorNodes_t consumers;
        for (NNGraphNode* n : concat->next()) {
            if (!isConvolutionKind(*n))
                continue;
            // With an ungrouped odd producer the buffer is odd-aligned for
            // every grouped reader, whatever its own depth.
            bool const needed = ungroupedOddProducer ? groupOf(*n) >= 2
                                                     : isOdd(n->attr().getInputShape(0).at(1)) && groupOf(*n) > 1;
            if (needed)
                appendOnce(consumers, n);
        }

        for (NNGraphNode* p : producers)
            insertDummyConvolution(*createDummyConv(*p, graph, false), *p, *concat);
        for (NNGraphNode* n : consumers)
            insertDummyConvolution(*createDummyConv(*n, graph, true), *concat, *n);
    }
    // The new nodes keep the levels and columns createDummyConv gave them.
}

NNGraphNode* AddDummyConvFilter::createDummyConv(NNGraphNode const& node, std::shared_ptr<NNGraph> const& graph,
                                                 bool isConsumer)
{
    return makeDummyConvolution(*graph, node, isConsumer);
}

void AddDummyConvFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " gets dummy convolutions next to its odd grouped convolutions");
}

} // namespace QELM
