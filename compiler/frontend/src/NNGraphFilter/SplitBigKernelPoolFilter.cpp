// Splits a pooling layer with an 8x8 window into a 2x2 pooling (the original
// layer, strides kept) followed by a new 4x4 pooling with stride 4, because
// the NPU does not take windows that big.
#include "NNGraphFilter.h"

#include <algorithm>
#include <sstream>

#include "Logging.h"
#include "NNGraph.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "SplitBigKernelPoolFilter";

void logLine(std::string const& text)
{
    Logging::NamedPoint np(kPoint);
    np.stream(0) << text << std::endl;
}

void logLinks(char const* what, NNGraphNode const& node, bool withNext)
{
    if (!Logging::enabled(0))
        return;
    logLine(std::string(" ") + what + ": prev nodes size=" + std::to_string(node.prev().size()));
    if (withNext)
        logLine(std::string(" ") + what + ": next nodes size=" + std::to_string(node.next().size()));
    for (NNGraphNode const* p : node.prev())
        logLine(std::string(" ") + what + ": prev node name=" + p->graphName());
}

PoolAttr* poolAttrOf(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return layer ? dynamic_cast<PoolAttr*>(layer->getAttr().get()) : nullptr;
}
} // namespace

bool SplitBigKernelPoolFilter::needsFilter(NNGraphNode const& node) const
{
    if (node.attr().type() != LT_Pooling)
        return false;
    PoolAttr const* attr = poolAttrOf(node);
    return attr != nullptr && attr->kernel.size() == 4 && attr->kernel[2] == 8 && attr->kernel[3] == 8;
}

void SplitBigKernelPoolFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* pool : candidates) {
        std::shared_ptr<NNLayer> const layer = pool->attr().layer();
        PoolAttr* attr = poolAttrOf(*pool);
        QELM_ASSERT(attr != nullptr);

        attr->kernel = {1, 1, 2, 2};
        auto second = std::make_shared<PoolAttr>(*attr);
        second->kernel = {1, 1, 4, 4};
        second->strides = {1, 1, 4, 4};

        // The original layer now produces the 2x2 result into a blob named
        // after it; the new layer reads that blob and produces the original
        // outputs, so every consumer still reads the blob it named.
        std::vector<std::string> const outputs = layer->getOutputs();
        QELM_ASSERT(!layer->getInputs().empty() && !outputs.empty());
        std::string middle = layer->getName();
        if (std::find(outputs.begin(), outputs.end(), middle) != outputs.end())
            middle += "_2x2";
        // A name of its own: concatenation slots are keyed by producer name.
        auto split = std::make_shared<NNPoolLayer>(layer->getName() + "/split", layer->getType(),
                                                   std::vector<std::string>{middle}, outputs, second);
        std::vector<int> const in = layer->getShapeMap()[layer->getInputs()[0]];
        for (auto const& out : outputs)
            layer->getShapeMap().erase(out);
        layer->getOutputs() = {middle};
        layer->computeOutputShape({in});
        split->computeOutputShape({layer->getShapeMap()[middle]});
        if (Logging::enabled(0)) {
            std::ostringstream os;
            os << "splited pool input shape : ";
            std::vector<int> const splitIn = split->getInputShape(0);
            for (std::size_t i = 0; i < splitIn.size(); ++i)
                os << (i ? " " : "") << splitIn[i];
            logLine(os.str());
        }

        NNGraphNode* node = graph->createNode(split);
        node->setColumn(pool->column());
        // Every consumer of the big window moves behind the new pooling, each
        // keeping its place among its consumer's producers (a Concat orders
        // its channels by that list).
        for (NNGraphNode* consumer : pool->next()) {
            std::replace(consumer->prev().begin(), consumer->prev().end(), pool, node);
            node->next().push_back(consumer);
        }
        pool->next().assign(1, node);
        node->prev().assign(1, pool);

        if (NNGraphNode const* consumer = node->firstNext())
            logLinks("the consumer node of the original pool", *consumer, false);
        logLinks("original pool node", *pool, true);
        logLinks("new pool node", *node, true);
    }
    logLine("Re-assign level of nodes because new layer is added by split pool layer");
    graph->reAssignNodeLevels();
}

void SplitBigKernelPoolFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " will be splited");
}

} // namespace QELM
