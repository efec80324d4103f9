// The frontend's working graph: one node per layer under an artificial root,
// edges from producer to consumer, levels by longest path from the root and
// drawing columns for the dumps and the graph table.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NNGraphAttribute.h"
#include "stdex"

namespace QELM {

class NNNetwork;
class NNGraphNode;
class NNGraphLinks;
class NNGraphTable;

using NNGraphNodePtr_t = NNGraphNode*;
using NNGraphId_t = unsigned int;
using VectorNodes_t = stdex::vector<NNGraphNode*>;

class NNGraphNode {
public:
    // The root: id 0, no layer.
    NNGraphNode();
    NNGraphNode(std::shared_ptr<NNLayer> const& layer, unsigned int id);
    NNGraphNode(NNGraphNode const&) = delete;
    NNGraphNode& operator=(NNGraphNode const&) = delete;

    stdex::vector<NNGraphNode*>& next() { return _next; }
    stdex::vector<NNGraphNode*> const& next() const { return _next; }
    stdex::vector<NNGraphNode*>& prev() { return _prev; }
    stdex::vector<NNGraphNode*> const& prev() const { return _prev; }
    NNGraphNode* firstNext() const { return _next.empty() ? nullptr : _next.front(); }
    NNGraphNode* firstPrev() const { return _prev.empty() ? nullptr : _prev.front(); }

    NNGraphId_t id() const { return _id; }
    int level() const { return _level; }
    void setLevel(int level) { _level = level; }
    int column() const { return _column; }
    void setColumn(int column) { _column = column; }
    NNGraphAttribute& attr() { return _attr; }
    NNGraphAttribute const& attr() const { return _attr; }
    std::mutex& lock() { return _lock; }

    // Used only by the concat fix-up fillers.
    bool dummyMark() const { return _dummy; }
    void setDummyMark(bool mark) { _dummy = mark; }

    bool isMergeNode() const;
    bool isImmSuccessorOfSplitNode() const;
    bool isImmPredecessorOfConcatNode() const;
    bool isImmPredecessorOfMergeNode() const;

    // Splices `node` in after this node, in the place `next` had (appends when
    // `next` is null).
    void insertAt(NNGraphNode* node, NNGraphNode* next);

    // The layer's name; "ROOT" for the root.
    std::string graphName() const;

    // This node's line of the graph drawing.
    void dump(std::ostream& os, stdex::vector<bool>& columns, int maxColumn) const;

private:
    std::mutex _lock;
    bool _dummy = false;
    stdex::vector<NNGraphNode*> _next;
    stdex::vector<NNGraphNode*> _prev;
    NNGraphId_t _id = 0;
    int _level = -1;
    int _column = 1;
    NNGraphAttribute _attr;
};

class NNGraph {
public:
    NNGraph() = default;
    NNGraph(NNGraph const&) = delete;
    NNGraph& operator=(NNGraph const&) = delete;
    virtual ~NNGraph();

    // -- construction
    void construct(NNNetwork* network);
    void prepareRawNodes(NNNetwork* network);
    void constructFromRawNetwork();
    void addNodeToGraph(NNGraphNode* parent, NNGraphNode* child);
    NNGraphNodePtr_t findMatchingTopNode(std::string const& name);

    // The one way to add a node after construction (split pools, dummy
    // convolutions): the id counter is advanced first and the new value is the
    // node's id. The graph owns the node; the caller only links it.
    NNGraphNodePtr_t createNode(std::shared_ptr<NNLayer> const& layer);
    NNGraphId_t nextId() const { return _nextId; }
    std::size_t storedNodeCount() const { return _nodeStore.size(); }

    // -- levels and columns (also on links the caller has just read)
    void assignNodeLevels();
    void assignNodeLevels(NNGraphLinks const& links);
    void reAssignNodeLevels() { assignNodeLevels(); }
    void resetNodeLevels();
    int getHighestLevelofPrev(NNGraphNode* node);
    void assignNodeColumn();
    void assignNodeColumn(NNGraphLinks const& links);
    // Both on the same links; the columns read the levels from an array.
    void assignNodeLevelsAndColumns(NNGraphLinks const& links);
    void resetNodeColumn();
    int maxLevel() const { return _maxLevel; }

    // -- rewriting
    bool remove(NNGraphNodePtr_t node);
    bool removable(NNGraphNodePtr_t node, std::string& reason);
    void replaceLinkPrev(NNGraphNodePtr_t node);
    void replaceLinkNext(NNGraphNodePtr_t node);

    // -- orders and lookups
    std::shared_ptr<VectorNodes_t> linearize();
    NNGraphNodePtr_t findById(NNGraphId_t id);
    static NNGraphNodePtr_t findNextById(NNGraphNode const& node, NNGraphId_t id);
    static NNGraphNodePtr_t findPrevById(NNGraphNode const& node, NNGraphId_t id);
    std::unique_ptr<VectorNodes_t> findByLevel(int level);
    // Nodes of levels 1..max level, one list per level (index = level), each
    // in findByLevel order; one walk instead of one per level.
    std::vector<VectorNodes_t> bucketNodesByLevel() const;

    // The links of every node the graph holds, for the graph-wide walks.
    NNGraphLinks links();

    NNGraphNode& root() { return _root; }
    NNGraphNode const& root() const { return _root; }

    void setFinalLinearNodes(std::shared_ptr<VectorNodes_t> const& nodes);
    std::shared_ptr<VectorNodes_t> const& finalLinearNodes() const { return _finalLinearNodes; }

    void clear();

    // -- views
    void dump(std::ostream& os) const;
    void dump(std::shared_ptr<VectorNodes_t> const& nodes);
    std::shared_ptr<NNGraphTable> createGraphTable() const;

private:
    void linkConstructed(NNGraphNode* node);
    // Assigns the levels and returns them by link index.
    std::vector<int> levelsAssigned(NNGraphLinks const& links);

    std::vector<std::unique_ptr<NNGraphNode>> _nodeStore;
    stdex::vector<NNGraphNode*> _constructList;
    NNGraphNode _root;
    unsigned int _nextId = 0;
    int _maxLevel = 0;
    std::shared_ptr<VectorNodes_t> _finalLinearNodes;

    // Lookup aids for construction: membership of the construction list, and
    // for each blob name the latest listed node that outputs it.
    std::unordered_set<NNGraphNode*> _constructSet;
    std::unordered_map<std::string, NNGraphNode*> _latestProducer;
};

std::ostream& operator<<(std::ostream& os, NNGraph const& graph);

} // namespace QELM
