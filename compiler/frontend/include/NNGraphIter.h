// Walks over the graph: breadth-first, depth-first (pre- or post-order), and
// the column assigner that lays nodes out for the dumps and the graph table.
// The walks keep explicit work lists, so a graph's depth never becomes stack
// depth.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "stdex"

namespace QELM {

class NNGraphNode;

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
    bool visited(NNGraphNode* node) const { return _visited.count(node) != 0; }

private:
    stdex::deque<NNGraphNode*> _queue;
    std::unordered_set<NNGraphNode*> _visited;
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
    bool visited(NNGraphNode* node) const { return _visited.count(node) != 0; }

private:
    Order _order;
    stdex::deque<NNGraphNode*> _starts;
    std::unordered_set<NNGraphNode*> _visited;
    visit_fn_t _visit;
};

// Gives every node reachable from the root a drawing column: the first
// unbroken chain of a walk shares one column, one to the right of every
// column already used on the levels the chain spans.
class NNGraphColumnAssigner {
public:
    NNGraphColumnAssigner(NNGraphNode* root, int maxLevel);

    void assign();
    void resetNodeColumn();
    void dfs(NNGraphNode* node);

private:
    void raiseCurrentMax(NNGraphNode* node);
    void commitPath();
    int levelColumnMax(int from, int to) const;
    void setLevelColumn(int level, int column);

    NNGraphNode* _root;
    int _maxLevel;
    std::vector<int> _levelColumns;
    std::vector<NNGraphNode*> _currentPath;
    int _currentMax = 0;
    std::unordered_set<NNGraphNode*> _visited;
    // Range-maximum tree over _levelColumns (leaves from _treeBase on).
    std::vector<int> _tree;
    std::size_t _treeBase = 0;
};

} // namespace QELM
