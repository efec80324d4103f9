// The filter framework: candidate collection and logging shared by every graph
// filter, the graph and linear filter chains, and the batched removal that the
// removal filters share.
#include "NNGraphFilter.h"

#include <new>
#include <stdexcept>
#include <string>

#include "Logging.h"
#include "NNGraph.h"
#include "NNGraph/LayerErrors.h"
#include "NNGraphIter.h"
#include "QelmAssert.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "NNGraphFilter";

void logText(std::string const& text)
{
    Logging::NamedPoint np(kPoint);
    np.stream(0) << text << std::endl;
}

void logSeparator() { logText(std::string(50, '-')); }

void logGraph(NNGraph const& graph)
{
    // The drawing walks the whole graph; build it only when it is shown.
    if (!Logging::enabled(0))
        return;
    Logging::NamedPoint np(kPoint);
    np.stream(0) << graph << std::endl;
}
} // namespace

void NNGraphFilter::run(std::shared_ptr<NNGraph> const& graph)
{
    VectorNodes_t candidates;
    for (NNGraphNode* node : graph->links().depthFirstBelowRoot(NNGraphDfsIterator::PreOrder)) {
        QELM_ASSERT(node != nullptr);
        bool needed = false;
        try {
            needed = needsFilter(*node);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (std::exception const& e) {
            throw layerErrorOf(*node, e);
        }
        if (needed) {
            printDuringFilter(*node);
            candidates.push_back(node);
        }
    }
    if (candidates.empty())
        return;

    std::string const name = filterName();
    logSeparator();
    logText("Graph BEFORE " + name);
    logGraph(*graph);
    logSeparator();
    _current = candidates.size() == 1 ? candidates[0] : nullptr;
    try {
        doFilter(graph, candidates);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        if (_current)
            throw layerErrorOf(*_current, e);
        if (auto const* named = dynamic_cast<LayerError const*>(&e); named && !named->layer().empty())
            throw *named;
        throw std::runtime_error(name + ": " + e.what());
    }
    _current = nullptr;
    logSeparator();
    logText("Graph AFTER " + name);
    logGraph(*graph);
    logSeparator();
}

void NNGraphFilter::printCandidate(NNGraphNode const& node, char const* suffix)
{
    if (!Logging::enabled(0))
        return;
    auto const& layer = node.attr().layer();
    Logging::NamedPoint np(kPoint);
    np.stream(0) << "\033[1;33m" << "LAYER(" << layer->getType() << "/" << layer->getName() << ")"
                 << "\033[0m" << suffix << std::endl;
}

void NNGraphFilter::removeAll(std::shared_ptr<NNGraph> const& graph, VectorNodes_t const& candidates)
{
    // NNGraph::remove re-assigns levels and columns after every node, which
    // makes removing k nodes O(k * N). Unlinking is the same splice; the
    // levels and columns depend only on the final links, so they are
    // re-assigned once.
    if (candidates.empty())
        return;
    for (NNGraphNode* node : candidates) {
        std::string reason;
        bool const result = graph->removable(node, reason);
        QELM_ASSERT(result);
        if (node->prev().size() < 2)
            graph->replaceLinkNext(node);
        else
            graph->replaceLinkPrev(node);
        node->prev().clear();
        node->next().clear();
    }
    NNGraphLinks const links = graph->links();
    graph->assignNodeLevelsAndColumns(links);
}

NNGraphFilterChain& NNGraphFilterChain::add(std::shared_ptr<NNGraphFilter> const& filter)
{
    QELM_ASSERT(filter != nullptr);
    _filters.push_back(filter);
    return *this;
}

void NNGraphFilterChain::run(std::shared_ptr<NNGraph> const& graph) const
{
    QELM_ASSERT(_filters.size() > 0);
    for (auto const& filter : _filters)
        filter->run(graph);
}

NNLinearFilterChain& NNLinearFilterChain::add(std::shared_ptr<NNLinearFilter> const& filter)
{
    QELM_ASSERT(filter != nullptr);
    _filters.push_back(filter);
    return *this;
}

std::shared_ptr<VectorNodes_t> NNLinearFilterChain::run(std::shared_ptr<NNGraph> const& graph) const
{
    std::shared_ptr<VectorNodes_t> linearNodes = graph->linearize();
    QELM_ASSERT(linearNodes != nullptr);
    for (auto const& filter : _filters)
        filter->run(linearNodes);
    return linearNodes;
}

} // namespace QELM
