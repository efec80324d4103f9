// Leaves Dropout and Softmax layers out of the execution order: the NPU has
// nothing to run for them. They stay in the graph.
#include "NNGraphFilter.h"

#include "Logging.h"
#include "NNGraph.h"
#include "QelmAssert.h"

namespace QELM {

bool SkippedListFilter::isInSkippedLayerList(NNGraphNode const& node) const
{
    return LayerList::isInSkippedLayerList(node.attr().type());
}

void SkippedListFilter::run(std::shared_ptr<VectorNodes_t> const& nodes)
{
    // One compacting pass instead of erasing in place, which would move the
    // tail of the list once per skipped node.
    VectorNodes_t& list = *nodes;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        NNGraphNode* node = list[i];
        QELM_ASSERT(node != nullptr);
        if (isInSkippedLayerList(*node)) {
            Logging::NamedPoint np("SkippedListFilter");
            np.stream(0) << "\033[1;33m" << "LAYER(" << static_cast<uint32_t>(node->attr().type()) << ")"
                         << "\033[0m" << " will be skipped during linerization" << std::endl;
            continue;
        }
        list[kept++] = node;
    }
    list.resize(kept);
}

} // namespace QELM
