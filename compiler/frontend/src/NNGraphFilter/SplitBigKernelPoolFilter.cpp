// Splits a pooling layer with an 8x8 window into a 2x2 pooling with stride 2
// (the original layer) followed by a new 4x4 pooling with stride 4, because
// the NPU does not take windows that big. The two cover exactly the 8x8
// windows with stride 8, so only an unpadded pool whose stride is 8 (or whose
// single window per axis makes the stride irrelevant) is split; any other
// keeps its window. The 2x2 windows do not overlap, so every input position
// counts once in an average: the split average is the average of the 64
// codes with two roundings instead of one (docs/npu-arithmetic.md).
#include "NNGraphFilter.h"

#include <algorithm>
#include <sstream>

#include "CompileOptions.h"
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
    if (node.attr().type() != LT_Pooling || poolAttrOf(node) == nullptr)
        return false;
    auto const record = node.attr().getPoolingParam();
    if (record->kernelH != 8 || record->kernelW != 8)
        return false;
    for (int pad : *record->pads)
        if (pad != 0)
            return false;
    std::vector<int> const out = node.attr().getOutputShape(0);
    if (out.size() != 4)
        return false;
    // Axis: H is 2, W is 3 in the record's strides and the N,C,H,W shape.
    auto const composes = [&](int axis) { return (*record->strides)[axis] == 8 || out[axis] == 1; };
    return composes(2) && composes(3);
}

void SplitBigKernelPoolFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    for (NNGraphNode* pool : candidates) {
        working(pool);
        std::shared_ptr<NNLayer> const layer = pool->attr().layer();
        PoolAttr* attr = poolAttrOf(*pool);
        QELM_ASSERT(attr != nullptr);

        // Kernel and strides are stored in the layer's shape order.
        bool const channelsLast = CompileOptions::GetInstance().shapeLayout != 0;
        auto const window = [&](int k) { return channelsLast ? std::vector<int>{1, k, k, 1} : std::vector<int>{1, 1, k, k}; };
        attr->kernel = window(2);
        attr->strides = window(2);
        auto second = std::make_shared<PoolAttr>(*attr);
        second->kernel = window(4);
        second->strides = window(4);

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
