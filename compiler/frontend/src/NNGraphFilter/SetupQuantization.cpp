// Sets the quantisation widths of every node: 8-bit data throughout, with a
// 16-bit fourth width where the layer has one; the kinds that carry only
// the first width or two say so in their row of the kind table.
#include "NNGraphFilter.h"

#include "LayerKindTraits.h"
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
    std::size_t const eightBit = kindTraits(attr.type()).eightBitWidths;
    if (eightBit == 0)
        widths = {8, 8, 8, 16, 8};
    for (std::size_t i = 0; i < eightBit; ++i)
        widths[i] = 8;
    attr.setQuantizationWidths(widths);
}

} // namespace QELM
