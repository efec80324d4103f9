#include "NNGraphIter.h"

#include <algorithm>

#include "NNGraph.h"
#include "QelmAssert.h"

namespace QELM {

// ------------------------------------------------------------- visited sets

namespace {
// The id table grows to take an id while it stays within this many entries
// per node in the set, so that a walk over a few nodes of a big graph does
// not allocate a table for all of it.
constexpr std::size_t kIdsPerNode = 16;
constexpr std::size_t kSmallestIdTable = 1024;
} // namespace

bool NNGraphNodeSet::contains(NNGraphNode const* node) const
{
    std::size_t const id = node->id();
    if (id < _byId.size()) {
        NNGraphNode const* owner = _byId[id];
        if (owner == node)
            return true;
        if (owner == nullptr)
            return false;
    }
    return !_others.empty() && _others.contains(node);
}

bool NNGraphNodeSet::insert(NNGraphNode const* node)
{
    if (contains(node))
        return false;
    std::size_t const id = node->id();
    if (id >= _byId.size() && id < std::max(kSmallestIdTable, kIdsPerNode * (_size + 1)))
        _byId.resize(std::max(id + 1, 2 * _byId.size()), nullptr);
    if (id < _byId.size() && _byId[id] == nullptr)
        _byId[id] = node;
    else
        _others.insert(node);
    ++_size;
    return true;
}

// ------------------------------------------------------------- breadth-first

NNGraphBfsIterator::NNGraphBfsIterator(NNGraphNode* start) { _queue.push_back(start); }

NNGraphBfsIterator::NNGraphBfsIterator(stdex::vector<NNGraphNode*> const& starts)
    : _queue(starts.begin(), starts.end())
{
}

void NNGraphBfsIterator::iterate(visit_fn_t visit_fn)
{
    QELM_ASSERT(visit_fn);
    while (!_queue.empty()) {
        NNGraphNode* node = _queue.pop_first();
        if (visited(node))
            continue;
        visit_fn(node);
        _visited.insert(node);
        // A consumer already visited would be skipped when popped; not
        // queueing it keeps the order and bounds the queue by the node count.
        for (NNGraphNode* next : node->next()) {
            if (!visited(next))
                _queue.push_back(next);
        }
    }
}

// --------------------------------------------------------------- depth-first

NNGraphDfsIterator::NNGraphDfsIterator(NNGraphNode* start, Order order) : _order(order)
{
    _starts.push_back(start);
}

NNGraphDfsIterator::NNGraphDfsIterator(stdex::vector<NNGraphNode*> const& starts, Order order)
    : _order(order), _starts(starts.begin(), starts.end())
{
}

void NNGraphDfsIterator::iterate(visit_fn_t visit_fn)
{
    QELM_ASSERT(visit_fn);
    _visit = std::move(visit_fn);
    while (!_starts.empty())
        dfs(_starts.pop_first());
}

void NNGraphDfsIterator::dfs(NNGraphNode* start)
{
    struct Frame {
        NNGraphNode* node;
        std::size_t nextIndex;
    };
    if (visited(start))
        return;
    std::vector<Frame> stack;
    auto enter = [&](NNGraphNode* node) {
        if (_order == PreOrder)
            _visit(node);
        _visited.insert(node);
        stack.push_back(Frame{node, 0});
    };
    enter(start);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.nextIndex < top.node->next().size()) {
            NNGraphNode* next = top.node->next()[top.nextIndex++];
            if (!visited(next))
                enter(next);
            continue;
        }
        NNGraphNode* done = top.node;
        stack.pop_back();
        if (_order == PostOrder)
            _visit(done);
    }
}

// ---------------------------------------------------------- column assigner

NNGraphColumnAssigner::NNGraphColumnAssigner(NNGraphNode* root, int maxLevel) : _root(root), _maxLevel(maxLevel)
{
    if (maxLevel >= 0) {
        _levelColumns.assign(static_cast<std::size_t>(maxLevel) + 1, 0);
        _treeBase = _levelColumns.size();
        _tree.assign(2 * _treeBase, 0);
    }
}

void NNGraphColumnAssigner::assign()
{
    // No reset walk first: the walk below enters every node reachable from
    // the root, and every node it enters gets its column when its chain ends.
    for (NNGraphNode* node : _root->next())
        dfs(node);
}

void NNGraphColumnAssigner::resetNodeColumn()
{
    NNGraphBfsIterator bfs(_root->next());
    bfs.iterate([](NNGraphNode* node) { node->setColumn(1); });
}

int NNGraphColumnAssigner::levelColumnMax(int from, int to) const
{
    from = std::max(from, 0);
    to = std::min(to, _maxLevel);
    int result = 0;
    if (from > to)
        return result;
    std::size_t lo = static_cast<std::size_t>(from) + _treeBase;
    std::size_t hi = static_cast<std::size_t>(to) + _treeBase + 1;
    while (lo < hi) {
        if (lo & 1)
            result = std::max(result, _tree[lo++]);
        if (hi & 1)
            result = std::max(result, _tree[--hi]);
        lo >>= 1;
        hi >>= 1;
    }
    return result;
}

void NNGraphColumnAssigner::setLevelColumn(int level, int column)
{
    // Nodes placed by a filter may carry a level outside the assigned range
    // until the next re-assignment; they do not take part in the layout.
    if (level < 0 || level > _maxLevel)
        return;
    _levelColumns[static_cast<std::size_t>(level)] = column;
    std::size_t i = static_cast<std::size_t>(level) + _treeBase;
    _tree[i] = column;
    for (i >>= 1; i >= 1; i >>= 1)
        _tree[i] = std::max(_tree[2 * i], _tree[2 * i + 1]);
}

void NNGraphColumnAssigner::raiseCurrentMax(NNGraphNode* node)
{
    NNGraphNode* first = node->firstNext();
    int const level = node->level();
    if (first != nullptr && level > first->level())
        return;
    int const last = first != nullptr ? first->level() : level;
    _currentMax = std::max(_currentMax, levelColumnMax(level, last));
}

void NNGraphColumnAssigner::commitPath()
{
    if (_currentPath.empty()) {
        _currentMax = 0;
        return;
    }
    int const column = _currentMax + 1;
    for (NNGraphNode* node : _currentPath) {
        node->setColumn(column);
        setLevelColumn(node->level(), column);
    }
    _currentMax = 0;
    _currentPath.clear();
}

void NNGraphColumnAssigner::dfs(NNGraphNode* start)
{
    struct Frame {
        NNGraphNode* node;
        std::size_t nextIndex;
    };
    std::vector<Frame> stack;
    // Reaching a visited node ends the current chain.
    auto enter = [&](NNGraphNode* node) {
        if (_visited.contains(node)) {
            commitPath();
            return;
        }
        raiseCurrentMax(node);
        _currentPath.push_back(node);
        _visited.insert(node);
        stack.push_back(Frame{node, 0});
    };
    enter(start);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.nextIndex < top.node->next().size()) {
            NNGraphNode* next = top.node->next()[top.nextIndex++];
            enter(next);
            continue;
        }
        stack.pop_back();
        commitPath();
    }
}

} // namespace QELM
