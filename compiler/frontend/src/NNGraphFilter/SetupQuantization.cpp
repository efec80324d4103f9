// Sets the quantisation widths of every node: 8-bit data throughout, with a
// 16-bit fourth width where the layer has one; pooling, ReLU and PReLU only
// carry the first two, ArgMax only the first.
#include "NNGraphFilter.h"

#include "NNGraph.h"

namespace QELM {

bool SetupQuantization::needsFilter(NNGraphNode const& /*node*/) const { return true; }

void SetupQuantization::printDuringFilter(NNGraphNode const& /*node*/) const {}

void SetupQuantization::doFilter(std::shared_ptr<NNGraph> const& /*graph*/, VectorNodes_t& candidates)
{
    for (NNGraphNode* node : candidates) {
        working(node);
        setQuantizationValues(node->attr());
    }
}

void SetupQuantization::setQuantizationValues(NNGraphAttribute& attr)
{
    std::array<uint32_t, 5> widths = attr.quantizationWidths();
    switch (attr.type()) {
    case LT_Pooling:
    case LT_ReLU:
    case LT_PReLU:
        widths[0] = 8;
        widths[1] = 8;
        break;
    case LT_ArgMax:
        widths[0] = 8;
        break;
    default:
        widths = {8, 8, 8, 16, 8};
        break;
    }
    attr.setQuantizationWidths(widths);
}

} // namespace QELM
