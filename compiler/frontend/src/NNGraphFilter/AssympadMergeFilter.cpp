// Folds an asymmetric padding layer into the convolution that alone reads it:
// the NPU pads inside the convolution, so the convolution pads by its own
// amounts plus the layer's and reads the unpadded map.
#include "NNGraphFilter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "NNGraph.h"
#include "QelmAssert.h"

namespace QELM {

namespace {

int namedAmount(NNGraphAttribute const& attr, char const* name)
{
    auto const param = attr.getPythonParamByName(name);
    QELM_ASSERT(param != nullptr);
    return param->value;
}

std::string describe(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return "layer '" + layer->getName() + "' (" + layer->getType() + ")";
}

// The padding layer's output must be its input grown by its amounts, or the
// convolution's extents (worked out from the padded map) would not follow
// from the merged padding.
void checkPaddedShape(NNGraphNode const& pad, std::vector<int> const& amounts)
{
    std::vector<int> const in = pad.attr().getInputShape(0);  // N,C,H,W
    std::vector<int> const out = pad.attr().getOutputShape(0);
    bool consistent = in.size() == 4 && out.size() == 4;
    for (int amount : amounts)
        consistent = consistent && amount >= 0;
    consistent = consistent && out[0] == in[0] && out[1] == in[1] && out[2] == in[2] + amounts[0] + amounts[1] &&
                 out[3] == in[3] + amounts[2] + amounts[3];
    if (!consistent)
        throw std::runtime_error(describe(pad) + ": its output shape is not its input shape padded by its amounts "
                                 "(top, bottom, left, right " + std::to_string(amounts[0]) + ", " +
                                 std::to_string(amounts[1]) + ", " + std::to_string(amounts[2]) + ", " +
                                 std::to_string(amounts[3]) + "), so it cannot be merged into the convolution");
}

} // namespace

bool AssympadMergeFilter::needsFilter(NNGraphNode const& node) const
{
    return node.attr().type() == LT_AsymmetricPad && node.next().size() == 1 &&
           node.next()[0]->attr().type() == LT_Convolution;
}

void AssympadMergeFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* pad : candidates) {
        working(pad);
        NNGraphNode* conv = pad->next()[0];
        NNGraphAttribute& nextAttr = conv->attr();
        QELM_ASSERT(nextAttr.type() == LT_Convolution);

        std::vector<int> const amounts = {namedAmount(pad->attr(), "pad_top"), namedAmount(pad->attr(), "pad_bottom"),
                                          namedAmount(pad->attr(), "pad_left"), namedAmount(pad->attr(), "pad_right")};
        checkPaddedShape(*pad, amounts);

        // A copy: the record may be the layer's own override.
        auto record = std::make_shared<NNGraphConvolutionParam>(*nextAttr.getConvolutionParam());
        std::vector<int> pads = record->pads ? *record->pads : std::vector<int>{};
        if (pads.size() != 4)
            throw std::runtime_error(describe(*conv) + ": expected 4 pads, got " + std::to_string(pads.size()));
        bool widened = false;
        for (std::size_t i = 0; i < 4; ++i) {
            pads[i] += amounts[i];
            widened = widened || amounts[i] != 0;
        }
        record->pads = std::make_shared<std::vector<int>>(pads);
        // The padding is no longer what SAME would give.
        if (widened)
            record->padSame = false;
        nextAttr.setConvolutionParamOverride(record);
        // The shape as the layer stores it (setInputShape takes stored order).
        NNLayer& padLayer = *pad->attr().layer();
        nextAttr.setInputShape(padLayer.getShapeMap().at(padLayer.getInputs().at(0)), 0);
    }
    removeAll(graph, candidates);
}

void AssympadMergeFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " will be merged with the next layer");
}

} // namespace QELM
