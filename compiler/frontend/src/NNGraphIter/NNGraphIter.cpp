#include "NNGraphIter.h"

#include <algorithm>

#include "DepthFirstWalk.h"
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

// Consumers of a node, in next-list order.
struct NodeConsumers {
    std::size_t count(NNGraphNode* node) const { return node->next().size(); }
    NNGraphNode* at(NNGraphNode* node, std::size_t k) const { return node->next()[k]; }
};

// The same on the links' index lists.
struct LinkConsumers {
    NNGraphLinks const& links;
    std::size_t count(uint32_t index) const
    {
        return static_cast<std::size_t>(links.nextEnd(index) - links.nextBegin(index));
    }
    uint32_t at(uint32_t index, std::size_t k) const { return links.nextBegin(index)[k]; }
};
} // namespace

bool NNGraphNodeSet::contains(NNGraphNode const* node) const
{
    // An empty link is never walked into.
    if (node == nullptr)
        return true;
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
    struct Visitor {
        NNGraphDfsIterator& walk;
        bool enter(NNGraphNode* node)
        {
            if (walk.visited(node))
                return false;
            if (walk._order == PreOrder)
                walk._visit(node);
            walk._visited.insert(node);
            return true;
        }
        void leave(NNGraphNode* node)
        {
            if (walk._order == PostOrder)
                walk._visit(node);
        }
    } visitor{*this};
    walkDepthFirst(start, NodeConsumers{}, visitor);
}

// ------------------------------------------------------------------ links

NNGraphLinks::NNGraphLinks(NNGraphNode* root, std::vector<NNGraphNode*> nodes) : _nodes(std::move(nodes))
{
    _nodes.insert(_nodes.begin(), root);
    if (!indexById() || !linkAll())
        walkFromRoot();
}

NNGraphLinks::NNGraphLinks(NNGraphNode* root)
{
    _nodes.push_back(root);
    walkFromRoot();
}

// Ids index the nodes while they are distinct and about as many as the nodes.
bool NNGraphLinks::indexById()
{
    std::size_t const limit = std::max(kSmallestIdTable, kIdsPerNode * _nodes.size());
    for (uint32_t i = 0; i < _nodes.size(); ++i) {
        std::size_t const id = _nodes[i]->id();
        if (id >= limit)
            return false;
        if (id >= _byId.size())
            _byId.resize(std::max(id + 1, 2 * _byId.size()), kAbsent);
        if (_byId[id] != kAbsent)
            return false;
        _byId[id] = i;
    }
    return true;
}

uint32_t NNGraphLinks::indexOf(NNGraphNode const* node) const
{
    if (!_byAddress.empty()) {
        auto const it = _byAddress.find(node);
        return it == _byAddress.end() ? kAbsent : it->second;
    }
    std::size_t const id = node->id();
    if (id < _byId.size() && _byId[id] != kAbsent && _nodes[_byId[id]] == node)
        return _byId[id];
    return kAbsent;
}

// One pass in the order of the nodes: what each step reads does not depend
// on the step before, so the reads of many nodes are under way at once.
bool NNGraphLinks::linkAll()
{
    _nextStart.assign(1, 0);
    _nextStart.reserve(_nodes.size() + 1);
    _next.clear();
    _next.reserve(_nodes.size() * 2);
    for (NNGraphNode const* node : _nodes) {
        for (NNGraphNode const* consumer : node->next()) {
            // An empty link is never walked into.
            if (consumer == nullptr)
                continue;
            uint32_t const index = indexOf(consumer);
            if (index == kAbsent)
                return false;
            _next.push_back(index);
        }
        _nextStart.push_back(static_cast<uint32_t>(_next.size()));
    }
    return true;
}

void NNGraphLinks::walkFromRoot()
{
    NNGraphNode* root = _nodes.front();
    _nodes.clear();
    _byId.clear();
    _byAddress.clear();
    _byAddress.emplace(root, 0);
    _nodes.push_back(root);
    for (std::size_t i = 0; i < _nodes.size(); ++i)
        for (NNGraphNode* consumer : _nodes[i]->next())
            if (consumer != nullptr && _byAddress.emplace(consumer, static_cast<uint32_t>(_nodes.size())).second)
                _nodes.push_back(consumer);
    bool const linked = linkAll();
    QELM_ASSERT(linked);
}

stdex::vector<NNGraphNode*> NNGraphLinks::breadthFirstFromRoot() const
{
    stdex::vector<NNGraphNode*> order;
    for (uint32_t index : breadthFirstIndicesFromRoot())
        order.push_back(_nodes[index]);
    return order;
}

std::vector<uint32_t> NNGraphLinks::breadthFirstIndicesFromRoot() const
{
    // As NNGraphBfsIterator: a node is visited when first taken from the
    // queue, and consumers already visited are not queued.
    std::vector<uint32_t> order;
    std::vector<char> visited(_nodes.size(), 0);
    std::vector<uint32_t> queue(1, 0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        uint32_t const index = queue[head];
        if (visited[index])
            continue;
        order.push_back(index);
        visited[index] = 1;
        for (uint32_t const* c = nextBegin(index); c != nextEnd(index); ++c)
            if (!visited[*c])
                queue.push_back(*c);
    }
    return order;
}

stdex::vector<NNGraphNode*> NNGraphLinks::depthFirstBelowRoot(NNGraphDfsIterator::Order order) const
{
    // As NNGraphDfsIterator started on the root's consumers, in their order.
    struct Visitor {
        NNGraphLinks const& links;
        bool pre;
        std::vector<char> visited;
        stdex::vector<NNGraphNode*> visits;
        bool enter(uint32_t index)
        {
            if (visited[index])
                return false;
            if (pre)
                visits.push_back(links.node(index));
            visited[index] = 1;
            return true;
        }
        void leave(uint32_t index)
        {
            if (!pre)
                visits.push_back(links.node(index));
        }
    } visitor{*this, order == NNGraphDfsIterator::PreOrder, std::vector<char>(_nodes.size(), 0), {}};
    LinkConsumers const consumers{*this};
    std::vector<DepthFirstFrame<uint32_t>> stack;
    for (uint32_t const* start = nextBegin(0); start != nextEnd(0); ++start)
        walkDepthFirst(*start, consumers, visitor, stack);
    return std::move(visitor.visits);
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

void NNGraphColumnAssigner::assign() { assign(NNGraphLinks(_root)); }

void NNGraphColumnAssigner::assign(NNGraphLinks const& links)
{
    std::vector<int> levels(links.size());
    for (uint32_t index = 0; index < links.size(); ++index)
        levels[index] = links.node(index)->level();
    assign(links, levels);
}

void NNGraphColumnAssigner::assign(NNGraphLinks const& links, std::vector<int> const& levels)
{
    QELM_ASSERT(levels.size() == links.size());
    // No reset walk first: the walk below enters every node reachable from
    // the root, and every node it enters gets its column when its chain ends.
    std::vector<char> visited(links.size(), 0);
    for (uint32_t const* start = links.nextBegin(0); start != links.nextEnd(0); ++start)
        dfs(links, levels, *start, visited);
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

void NNGraphColumnAssigner::raiseCurrentMax(int level, int const* firstLevel)
{
    if (firstLevel != nullptr && level > *firstLevel)
        return;
    int const last = firstLevel != nullptr ? *firstLevel : level;
    _currentMax = std::max(_currentMax, levelColumnMax(level, last));
}

void NNGraphColumnAssigner::commitPath()
{
    if (_currentPath.empty()) {
        _currentMax = 0;
        return;
    }
    int const column = _currentMax + 1;
    for (PathEntry const& entry : _currentPath) {
        entry.node->setColumn(column);
        setLevelColumn(entry.level, column);
    }
    _currentMax = 0;
    _currentPath.clear();
}

void NNGraphColumnAssigner::dfs(NNGraphLinks const& links, std::vector<int> const& levels, uint32_t start,
                                std::vector<char>& visited)
{
    struct Visitor {
        NNGraphColumnAssigner& assigner;
        NNGraphLinks const& links;
        std::vector<int> const& levels;
        std::vector<char>& visited;
        // Reaching a visited node ends the current chain.
        bool enter(uint32_t index)
        {
            if (visited[index]) {
                assigner.commitPath();
                return false;
            }
            uint32_t const* first = links.nextBegin(index);
            assigner.raiseCurrentMax(levels[index], first != links.nextEnd(index) ? &levels[*first] : nullptr);
            assigner._currentPath.push_back(PathEntry{links.node(index), levels[index]});
            visited[index] = 1;
            return true;
        }
        void leave(uint32_t) { assigner.commitPath(); }
    } visitor{*this, links, levels, visited};
    walkDepthFirst(start, LinkConsumers{links}, visitor);
}

} // namespace QELM
