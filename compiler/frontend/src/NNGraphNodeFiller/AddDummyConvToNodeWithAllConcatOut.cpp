// Each concatenation is written by producers of its own: a node feeding
// several concatenations writes the one deepest in the graph through an
// identity 1x1 convolution, and again until only one is left. On SOC1 to
// SOC3 an odd grouped convolution cannot write into a concatenation either,
// and a concatenation it fed (marked here) cannot feed a grouped convolution
// directly.
#include <algorithm>
#include <stdexcept>

#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphConcatFixupFiller.h"
#include "NNGraphDummyConv.h"

namespace QELM {

namespace {

bool isConcat(NNGraphNode const* node) { return node->attr().type() == LT_Concat; }

bool isGroupedConvolution(NNGraphNode const* node)
{
    return node != nullptr && node->attr().type() == LT_Convolution &&
           node->attr().getConvolutionParam()->group > 1;
}

// The concatenation successor with the greatest level, the first on ties.
NNGraphNode* deepestConcat(NNGraphNode const& node)
{
    NNGraphNode* best = nullptr;
    for (NNGraphNode* n : node.next())
        if (isConcat(n) && (best == nullptr || n->level() > best->level()))
            best = n;
    return best;
}

} // namespace

bool NNGraphNodeAddDummyConvToNodeWithAllConcatOut::needDummyNode(NNGraphNode& node) const
{
    auto const concats = std::count_if(node.next().begin(), node.next().end(), isConcat);
    if (concats >= 2)
        return true;
    if (_soc != SOC1 && _soc != SOC2 && _soc != SOC3)
        return false;
    if (concats == 1 && node.attr().type() == LT_Convolution && node.attr().getOutputShape(0).at(1) % 2 != 0 &&
        node.attr().getConvolutionParam()->group > 1) {
        node.firstNext()->setDummyMark(true);
        return true;
    }
    return node.dummyMark() && isGroupedConvolution(node.firstNext());
}

void NNGraphNodeAddDummyConvToNodeWithAllConcatOut::run(NNGraphNode& node)
{
    while (needDummyNode(node)) {
        // The concatenation deepest in the graph; for a marked node that
        // feeds none, the grouped convolution it feeds first.
        NNGraphNode* consumer = deepestConcat(node);
        if (consumer == nullptr)
            consumer = node.firstNext();
        if (consumer == nullptr)
            throw std::runtime_error("layer " + node.graphName() + ": no consumer to put a dummy convolution before");

        NNGraphNode* dummy = makeDummyConvolution(*_graph, node, false);
        insertDummyConvolution(*dummy, node, *consumer);
        auto const at = std::find(_linearNodes->begin(), _linearNodes->end(), consumer);
        _linearNodes->insert(at, dummy);
        {
            Logging::NamedPoint np("NNGraphNodeAddDummyConvToNodeWithAllConcatOut");
            np.stream(0) << "dummy convolution " << dummy->graphName() << " between " << node.graphName()
                         << " and " << consumer->graphName() << std::endl;
        }
    }
}

} // namespace QELM
