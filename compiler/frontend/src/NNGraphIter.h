// Walks over the graph: breadth-first, depth-first (pre- or post-order), the
// same orders on a graph's links read into index lists (what the graph-wide
// passes use), and the column assigner that lays nodes out for the dumps and
// the graph table. The walks keep explicit work lists, so a graph's depth
// never becomes stack depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "stdex"

namespace QELM {

class NNGraphNode;

// Open addressing over node addresses, so a set allocates a few arrays rather
// than one block per node.
class NNGraphNodeHashSet {
public:
    bool contains(NNGraphNode const* node) const
    {
        if (_slots.empty())
            return false;
        for (std::size_t i = slotOf(node);; i = (i + 1) & (_slots.size() - 1)) {
            if (_slots[i] == node)
                return true;
            if (_slots[i] == nullptr)
                return false;
        }
    }
    // False when the node was already in the set.
    bool insert(NNGraphNode const* node)
    {
        if ((_size + 1) * 2 > _slots.size())
            grow();
        std::size_t i = slotOf(node);
        for (; _slots[i] != nullptr; i = (i + 1) & (_slots.size() - 1))
            if (_slots[i] == node)
                return false;
        _slots[i] = node;
        ++_size;
        return true;
    }
    bool empty() const { return _size == 0; }

private:
    std::size_t slotOf(NNGraphNode const* node) const
    {
        auto const bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 20) & (_slots.size() - 1);
    }
    void grow()
    {
        std::vector<NNGraphNode const*> old(_slots.empty() ? 64 : _slots.size() * 2, nullptr);
        old.swap(_slots);
        _size = 0;
        for (NNGraphNode const* node : old)
            if (node != nullptr)
                insert(node);
    }

    std::vector<NNGraphNode const*> _slots;
    std::size_t _size = 0;
};

// Visited sets of the walks. The nodes of a graph carry distinct ids from 1
// up, so the set is a table indexed by id: a walk reads and writes it in
// about the order it meets the nodes, where hashing addresses would touch a
// large array at random. Nodes that share an id (linked by hand) or whose id
// is far beyond the nodes seen so far go to a hash set instead.
class NNGraphNodeSet {
public:
    bool contains(NNGraphNode const* node) const;
    // False when the node was already in the set.
    bool insert(NNGraphNode const* node);
    std::size_t size() const { return _size; }

private:
    std::vector<NNGraphNode const*> _byId;
    NNGraphNodeHashSet _others;
    std::size_t _size = 0;
};

class NNGraphIterator {
public:
    using visit_fn_t = std::function<void(NNGraphNode*)>;
    virtual void iterate(visit_fn_t visit_fn) = 0;

protected:
    ~NNGraphIterator() = default;
};

// Visits each reachable node once, at its first removal from the queue.
class NNGraphBfsIterator : public NNGraphIterator {
public:
    explicit NNGraphBfsIterator(NNGraphNode* start);
    explicit NNGraphBfsIterator(stdex::vector<NNGraphNode*> const& starts);

    void iterate(visit_fn_t visit_fn) override;
    bool visited(NNGraphNode* node) const { return _visited.contains(node); }

private:
    stdex::deque<NNGraphNode*> _queue;
    NNGraphNodeSet _visited;
};

class NNGraphDfsIterator : public NNGraphIterator {
public:
    enum Order { PreOrder = 0, PostOrder = 1 };

    NNGraphDfsIterator(NNGraphNode* start, Order order);
    NNGraphDfsIterator(stdex::vector<NNGraphNode*> const& starts, Order order);

    static NNGraphDfsIterator getPreIter(NNGraphNode* start) { return NNGraphDfsIterator(start, PreOrder); }
    static NNGraphDfsIterator getPostIter(NNGraphNode* start) { return NNGraphDfsIterator(start, PostOrder); }
    static NNGraphDfsIterator getPreIter(stdex::vector<NNGraphNode*> const& starts)
    {
        return NNGraphDfsIterator(starts, PreOrder);
    }
    static NNGraphDfsIterator getPostIter(stdex::vector<NNGraphNode*> const& starts)
    {
        return NNGraphDfsIterator(starts, PostOrder);
    }

    void iterate(visit_fn_t visit_fn) override;
    // The whole walk below `node`: consumers in next-list order, each node once.
    void dfs(NNGraphNode* node);
    bool visited(NNGraphNode* node) const { return _visited.contains(node); }

private:
    Order _order;
    stdex::deque<NNGraphNode*> _starts;
    NNGraphNodeSet _visited;
    visit_fn_t _visit;
};

// The links of a graph as index lists over one array of its nodes, the root
// at index 0. The graph-wide walks run on these arrays: following pointers
// from a node to its consumer list to the next node waits on memory at every
// step once the graph outgrows the cache, while the one pass that reads the
// links here lets those waits overlap.
class NNGraphLinks {
public:
    // `nodes` must hold every node the root reaches (more do no harm). When a
    // link leads to a node not held, or two held nodes share an id, the nodes
    // are found by walking from the root instead.
    NNGraphLinks(NNGraphNode* root, std::vector<NNGraphNode*> nodes);
    // The nodes the root reaches, found by walking.
    explicit NNGraphLinks(NNGraphNode* root);

    std::size_t size() const { return _nodes.size(); }
    NNGraphNode* node(uint32_t index) const { return _nodes[index]; }
    // Consumers of a node, in next-list order.
    uint32_t const* nextBegin(uint32_t index) const { return _next.data() + _nextStart[index]; }
    uint32_t const* nextEnd(uint32_t index) const { return _next.data() + _nextStart[index + 1]; }

    // The orders NNGraphBfsIterator(root) and NNGraphDfsIterator(root's
    // consumers, order) visit in.
    stdex::vector<NNGraphNode*> breadthFirstFromRoot() const;
    stdex::vector<NNGraphNode*> depthFirstBelowRoot(NNGraphDfsIterator::Order order) const;
    // The breadth-first order as indices.
    std::vector<uint32_t> breadthFirstIndicesFromRoot() const;

    // The index of a held node, kAbsent for any other.
    uint32_t indexOf(NNGraphNode const* node) const;
    static constexpr uint32_t kAbsent = ~uint32_t(0);

private:
    bool indexById();
    bool linkAll();
    void walkFromRoot();

    std::vector<NNGraphNode*> _nodes;
    std::vector<uint32_t> _byId;
    // Only when the nodes were found by walking (ids may repeat there).
    std::unordered_map<NNGraphNode const*, uint32_t> _byAddress;
    std::vector<uint32_t> _nextStart;
    std::vector<uint32_t> _next;
};

// Gives every node reachable from the root a drawing column: the first
// unbroken chain of a walk shares one column, one to the right of every
// column already used on the levels the chain spans.
class NNGraphColumnAssigner {
public:
    NNGraphColumnAssigner(NNGraphNode* root, int maxLevel);

    void assign();
    // The same, on the links of the root's graph.
    void assign(NNGraphLinks const& links);
    // The same, with the nodes' levels by link index (read from an array
    // rather than from every node).
    void assign(NNGraphLinks const& links, std::vector<int> const& levels);
    void resetNodeColumn();

private:
    struct PathEntry {
        NNGraphNode* node;
        int level;
    };
    void dfs(NNGraphLinks const& links, std::vector<int> const& levels, uint32_t start, std::vector<char>& visited);
    void raiseCurrentMax(int level, int const* firstLevel);
    void commitPath();
    int levelColumnMax(int from, int to) const;
    void setLevelColumn(int level, int column);

    NNGraphNode* _root;
    int _maxLevel;
    std::vector<int> _levelColumns;
    std::vector<PathEntry> _currentPath;
    int _currentMax = 0;
    // Range-maximum tree over _levelColumns (leaves from _treeBase on).
    std::vector<int> _tree;
    std::size_t _treeBase = 0;
};

} // namespace QELM
