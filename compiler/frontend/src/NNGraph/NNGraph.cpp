/*
 * Builds a directed graph of NNGraphNodes, one for each layer of an NNNetwork, and links each
 * layer to the nodes producing its input blobs. A synthetic root stands in as producer for layers
 * whose inputs match no producer. construct() links the nodes first and only then assigns levels
 * and columns. A level is the longest path from the root, found on compact index arrays when every
 * producer is reachable and node by node otherwise. Columns come from NNGraphColumnAssigner.
 * Removing a node splices its neighbours together and recomputes both levels and columns.
 * _nodeStore owns every node, and _constructList, _constructSet and _latestProducer exist only
 * while construction runs.
 */
#include "NNGraph.h"

#include <algorithm>
#include <sstream>

#include "DepthFirstWalk.h"
#include "Logging.h"
#include "NNGraphIter.h"
#include "QelmAssert.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {

namespace {

// In `list`, puts `items` right after the first occurrence of `node`, then
// drops every occurrence of `node`: the items take its place in the order.
void spliceInPlaceOf(stdex::vector<NNGraphNode*>& list, NNGraphNode* node, stdex::vector<NNGraphNode*> const& items)
{
    // Example: list [a, n, b] with items [x, y] becomes [a, n, x, y, b] and then [a, x, y, b]. The
    // insertion happens before the erase because the erase invalidates `it`. When `node` is
    // absent, nothing is inserted.
    auto it = std::find(list.begin(), list.end(), node);
    if (it != list.end())
        list.insert(it + 1, items.begin(), items.end());
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
}

void logLine(std::string const& text)
{
    Logging::NamedPoint np("NNGraph");
    np.stream(0) << text << std::endl;
}

// A node's level is 1 + the highest level among its producers (0 without
// any), found by walking the producers deepest first. `store` reads and
// writes a node's level, -1 while unknown.
constexpr int kLevelInProgress = -2;

// Visitor for walkDepthFirst. enter returns false for a node whose level is already known and
// folds that level into the running maximum of the node below it on the stack. leave sets a node's
// level to its highest producer level + 1. Example: producers at levels 0 and 2 give level 3.
template <typename Node, typename Store>
struct LongestPathLevels {
    Store store;
    // The highest producer level so far of each node on the walk's stack.
    std::vector<int> highest;

    bool enter(Node node)
    {
        int const known = store.level(node);
        if (known != -1) {
            QELM_ASSERT(known != kLevelInProgress);
            if (!highest.empty())
                highest.back() = std::max(highest.back(), known);
            return false;
        }
        store.setLevel(node, kLevelInProgress);
        // Starting at -1 gives a node with no producers level 0.
        highest.push_back(-1);
        return true;
    }
    void leave(Node node)
    {
        int const level = highest.back() + 1;
        highest.pop_back();
        store.setLevel(node, level);
        // Hands the finished level down to the node that reached this one, because that node is a
        // consumer and its level must exceed this one.
        if (!highest.empty())
            highest.back() = std::max(highest.back(), level);
    }
};

struct NodeProducers {
    std::size_t count(NNGraphNode* node) const { return node->prev().size(); }
    NNGraphNode* at(NNGraphNode* node, std::size_t k) const { return node->prev()[k]; }
};

struct LevelsOnNodes {
    int level(NNGraphNode const* node) const { return node->level(); }
    void setLevel(NNGraphNode* node, int level) const { node->setLevel(level); }
};

// Producers of the links' nodes as index lists.
struct LinkProducers {
    // CSR layout: the producers of node i are list[start[i]] through list[start[i+1]-1], so start
    // holds size()+1 entries.
    std::vector<uint32_t> start;
    std::vector<uint32_t> list;
    std::size_t count(uint32_t index) const { return start[index + 1] - start[index]; }
    uint32_t at(uint32_t index, std::size_t k) const { return list[start[index] + k]; }
};

struct LevelsInArray {
    // Holds a reference, so the vector must outlive the visitor.
    std::vector<int>& levels;
    int level(uint32_t index) const { return levels[index]; }
    void setLevel(uint32_t index, int level) const { levels[index] = level; }
};

// The levels getHighestLevelofPrev gives, on index lists of the producers
// read in one pass: following producer pointers from node to node waits on
// memory at every step once the graph outgrows the cache. False when a
// producer of a reached node is not reached itself: its level is whatever the
// node keeps, which only the walk on the nodes reads.
bool levelsOnLinks(NNGraphLinks const& links, std::vector<uint32_t> const& order, std::vector<int>& levels)
{
    std::size_t const count = links.size();
    // Marks the nodes reachable from the root. Only these get their producers listed, and
    // producers are checked against this set.
    std::vector<char> reached(count, 0);
    for (uint32_t index : order)
        reached[index] = 1;
    LinkProducers producers;
    producers.start.assign(count + 1, 0);
    producers.list.reserve(count * 2);
    for (uint32_t index = 0; index < count; ++index) {
        // An unreached node keeps an empty range, because the next entry of start begins at the
        // same list position.
        producers.start[index] = static_cast<uint32_t>(producers.list.size());
        if (!reached[index])
            continue;
        for (NNGraphNode const* producer : links.node(index)->prev()) {
            // A null producer, or a producer missing from the links, counts as unreachable and
            // sends the caller to the per-node walk.
            uint32_t const p = producer == nullptr ? NNGraphLinks::kAbsent : links.indexOf(producer);
            if (p == NNGraphLinks::kAbsent || !reached[p])
                return false;
            producers.list.push_back(p);
        }
    }
    producers.start[count] = static_cast<uint32_t>(producers.list.size());

    // Levels start at -1 (unknown). Nodes never reached keep -1 in the returned vector.
    levels.assign(count, -1);
    LongestPathLevels<uint32_t, LevelsInArray> visitor{LevelsInArray{levels}, {}};
    std::vector<DepthFirstFrame<uint32_t>> stack;
    // Walks start from every reached node in breadth-first order. A node already given a level by
    // an earlier walk stops at enter, so each node is levelled once.
    for (uint32_t start : order)
        walkDepthFirst(start, producers, visitor, stack);
    return true;
}

} // namespace

NNGraph::~NNGraph() { clear(); }

// ------------------------------------------------------------- construction

void NNGraph::construct(NNNetwork* network)
{
    // The node order matters: nodes must exist before they can be linked, and the links snapshot
    // must be taken after linking so that levels see every edge.
    _maxLevel = -1;
    prepareRawNodes(network);
    constructFromRawNetwork();
    NNGraphLinks const graphLinks = links();
    assignNodeLevelsAndColumns(graphLinks);
}

void NNGraph::prepareRawNodes(NNNetwork* network)
{
    auto const& layers = network->layers();
    {
        Logging::NamedPoint np("NNGraph");
        np.stream(0) << "[NNGraph] # of layers: " << layers.size() << std::endl;
    }
    // Ids start at 1, so 0 never names a node, and findById rejects 0 and anything not below
    // _nextId.
    _nextId = 1;
    _nodeStore.reserve(_nodeStore.size() + layers.size());
    for (auto const& layer : layers)
        _nodeStore.push_back(std::make_unique<NNGraphNode>(layer, _nextId++));
}

void NNGraph::constructFromRawNetwork()
{
    std::vector<NNGraphNode*> producers;
    // Nodes are visited in layer order, and a producer's outputs become findable only once that
    // producer has been added. As a result, an input can only match a blob produced by an earlier
    // layer.
    for (auto const& stored : _nodeStore) {
        NNGraphNode* node = stored.get();
        std::vector<std::string> const& inputs = node->attr().layer()->getInputs();
        // Producers are looked up before the node is listed itself, so a
        // layer never becomes its own producer.
        producers.clear();
        for (std::string const& name : inputs) {
            // Inputs with no known producer are skipped here.
            if (NNGraphNode* producer = findMatchingTopNode(name))
                producers.push_back(producer);
        }
        std::size_t const consize = producers.size();
        std::size_t const botsize = inputs.size();
        // Either every input resolves or none does. A layer with no resolved input hangs under the
        // root.
        QELM_ASSERT(consize == 0 || consize == botsize);
        for (NNGraphNode* producer : producers)
            addNodeToGraph(producer, node);
        if (consize == 0)
            addNodeToGraph(&_root, node);
    }
    // The lookup state is needed only while linking, so it is dropped here.
    _constructList.clear();
    _constructSet.clear();
    _latestProducer.clear();
}

void NNGraph::addNodeToGraph(NNGraphNode* parent, NNGraphNode* child)
{
    parent->next().push_back(child);
    child->prev().push_back(parent);
    // A node with several producers gets one edge from each of them, but it is listed, and its
    // outputs registered, only on its first edge.
    if (!_constructSet.insert(child).second)
        return;
    _constructList.push_back(child);
    // The latest listed producer of a blob wins, as a search of the list from
    // its back would find it (in-place layers shadow their producer).
    if (child->attr().hasParam()) {
        for (std::string const& out : child->attr().layer()->getOutputs())
            _latestProducer[out] = child;
    }
}

NNGraphNodePtr_t NNGraph::findMatchingTopNode(std::string const& name)
{
    auto it = _latestProducer.find(name);
    return it == _latestProducer.end() ? nullptr : it->second;
}

// The snapshot is rebuilt from _nodeStore on each call. It includes the root and also includes
// nodes that are stored but unlinked.
NNGraphLinks NNGraph::links()
{
    std::vector<NNGraphNode*> nodes;
    nodes.reserve(_nodeStore.size());
    for (auto const& stored : _nodeStore)
        nodes.push_back(stored.get());
    return NNGraphLinks(&_root, std::move(nodes));
}

// The new node is owned by _nodeStore but is not linked to any other node.
NNGraphNodePtr_t NNGraph::createNode(std::shared_ptr<NNLayer> const& layer)
{
    ++_nextId;
    _nodeStore.push_back(std::make_unique<NNGraphNode>(layer, _nextId));
    return _nodeStore.back().get();
}

// ---------------------------------------------------------- levels, columns

void NNGraph::resetNodeLevels()
{
    _maxLevel = 0;
    // The walk starts at the root's consumers, so the root's own level is left untouched.
    NNGraphBfsIterator bfs(_root.next());
    bfs.iterate([](NNGraphNode* node) { node->setLevel(-1); });
}

void NNGraph::assignNodeLevels() { assignNodeLevels(links()); }

void NNGraph::assignNodeLevels(NNGraphLinks const& links) { levelsAssigned(links); }

void NNGraph::assignNodeLevelsAndColumns(NNGraphLinks const& links)
{
    std::vector<int> const levels = levelsAssigned(links);
    NNGraphColumnAssigner assigner(&_root, _maxLevel);
    assigner.assign(links, levels);
}

// Returns each node's level indexed by its link index, in one of two ways. If levelsOnLinks
// succeeds, its array supplies every level. Otherwise each node's level comes from
// getHighestLevelofPrev, which stores levels on the nodes as it walks. _maxLevel ends as the
// highest level written.
std::vector<int> NNGraph::levelsAssigned(NNGraphLinks const& links)
{
    std::vector<uint32_t> const order = links.breadthFirstIndicesFromRoot();
    std::vector<int> levels;
    bool const onArrays = levelsOnLinks(links, order, levels);
    _maxLevel = 0;
    if (!onArrays) {
        // Every level is reset before any is assigned, as resetNodeLevels
        // would, without walking the graph a second time.
        for (uint32_t index : order)
            if (links.node(index) != &_root)
                links.node(index)->setLevel(-1);
    }
    logLine("Assign level of graph nodes");
    for (uint32_t index : order) {
        NNGraphNode* node = links.node(index);
        // The logging check is read once per node, so both log lines agree.
        bool const logging = Logging::enabled(0);
        if (logging)
            logLine(" Node Level of " + node->graphName());
        // A node with no producers, such as the root, gets level 0, and nodes fed only by the root
        // get level 1.
        int level = 0;
        if (onArrays)
            level = levels[index];
        else if (!node->prev().empty())
            level = getHighestLevelofPrev(node) + 1;
        if (logging) {
            Logging::NamedPoint np("NNGraph");
            np.stream(0) << " is " << level << std::endl;
        }
        node->setLevel(level);
        _maxLevel = std::max(_maxLevel, level);
    }
    if (!onArrays) {
        // On the fallback path, the returned vector is filled from the levels now stored on the
        // nodes, so callers always get an array.
        levels.resize(links.size());
        for (uint32_t index = 0; index < links.size(); ++index)
            levels[index] = links.node(index)->level();
    }
    return levels;
}

// One visitor is shared across all producers, so levels found under one producer are reused for
// the next. Returns -1 when there are no producers, and the caller adds 1.
int NNGraph::getHighestLevelofPrev(NNGraphNode* node)
{
    // Producers without a level get theirs first.
    LongestPathLevels<NNGraphNode*, LevelsOnNodes> visitor{LevelsOnNodes{}, {}};
    std::vector<DepthFirstFrame<NNGraphNode*>> stack;
    int highest = -1;
    for (NNGraphNode* producer : node->prev()) {
        walkDepthFirst(producer, NodeProducers{}, visitor, stack);
        highest = std::max(highest, producer->level());
    }
    return highest;
}

void NNGraph::assignNodeColumn() { assignNodeColumn(links()); }

void NNGraph::assignNodeColumn(NNGraphLinks const& links)
{
    // Relies on _maxLevel from the last level assignment, so levels must be assigned before
    // columns.
    NNGraphColumnAssigner assigner(&_root, _maxLevel);
    assigner.assign(links);
}

void NNGraph::resetNodeColumn()
{
    NNGraphBfsIterator bfs(_root.next());
    // Column 1 is the first column, and dump() starts its vertical lines there.
    bfs.iterate([](NNGraphNode* node) { node->setColumn(1); });
}

// ---------------------------------------------------------------- removal

bool NNGraph::removable(NNGraphNodePtr_t node, std::string& reason)
{
    // A node with two or more producers and two or more consumers cannot be bypassed by a
    // one-sided splice.
    if (node->prev().size() >= 2 && node->next().size() >= 2) {
        reason = node->graphName() + " is both split and concat";
        return false;
    }
    if (node == &_root) {
        reason = "node is root node";
        return false;
    }
    return true;
}

bool NNGraph::remove(NNGraphNodePtr_t node)
{
    QELM_ASSERT(node != nullptr);
    std::string reason;
    if (!removable(node, reason))
        return false;
    // After construction, every non-root node has at least one producer (the root if no other), so
    // this branch means exactly one producer. The other branch means several producers, and
    // removable() has then ensured fewer than two consumers.
    if (node->prev().size() < 2)
        replaceLinkNext(node);
    else
        replaceLinkPrev(node);
    // Detaches the node, which stays owned by _nodeStore.
    node->prev().clear();
    node->next().clear();
    // Removal changes path lengths, so levels and columns are rebuilt from a fresh snapshot.
    NNGraphLinks const graphLinks = links();
    assignNodeLevelsAndColumns(graphLinks);
    return true;
}

void NNGraph::replaceLinkNext(NNGraphNodePtr_t node)
{
    QELM_ASSERT(node->prev().size() == 1);
    NNGraphNode* prev = node->prev()[0];
    QELM_ASSERT(prev != nullptr);
    // Example: producer p with next [a, n, b] and node n with next [c, d] become p.next [a, c, d,
    // b], and c and d list p where they listed n.
    for (NNGraphNode* consumer : node->next())
        std::replace(consumer->prev().begin(), consumer->prev().end(), node, prev);
    spliceInPlaceOf(prev->next(), node, node->next());
}

void NNGraph::replaceLinkPrev(NNGraphNodePtr_t node)
{
    QELM_ASSERT(node->next().size() == 1);
    NNGraphNode* next = node->next()[0];
    // A null sole consumer is handled by only removing the node from its producers' consumer
    // lists.
    if (next == nullptr) {
        for (NNGraphNode* producer : node->prev())
            producer->next().erase(std::remove(producer->next().begin(), producer->next().end(), node),
                                   producer->next().end());
        return;
    }
    for (NNGraphNode* producer : node->prev())
        std::replace(producer->next().begin(), producer->next().end(), node, next);
    spliceInPlaceOf(next->prev(), node, node->prev());
}

// ------------------------------------------------------- orders and lookups

std::shared_ptr<VectorNodes_t> NNGraph::linearize()
{
    // Reversing the post-order puts each node before every node its walk reached from it.
    auto nodes = std::make_shared<VectorNodes_t>(links().depthFirstBelowRoot(NNGraphDfsIterator::PostOrder));
    std::reverse(nodes->begin(), nodes->end());
    return nodes;
}

NNGraphNodePtr_t NNGraph::findById(NNGraphId_t id)
{
    // Ids outside 1 up to _nextId - 1 are rejected without scanning. The scan keeps the first
    // match because later visits leave `found` set.
    if (id == 0 || id >= _nextId)
        return nullptr;
    NNGraphNode* found = nullptr;
    NNGraphBfsIterator bfs(_root.next());
    bfs.iterate([&found, id](NNGraphNode* nodeCheck) {
        QELM_ASSERT(nodeCheck->attr().hasParam());
        if (found == nullptr && nodeCheck->id() == id)
            found = nodeCheck;
    });
    return found;
}

NNGraphNodePtr_t NNGraph::findNextById(NNGraphNode const& node, NNGraphId_t id)
{
    for (NNGraphNode* n : node.next())
        if (n->id() == id)
            return n;
    return nullptr;
}

NNGraphNodePtr_t NNGraph::findPrevById(NNGraphNode const& node, NNGraphId_t id)
{
    for (NNGraphNode* n : node.prev())
        if (n->id() == id)
            return n;
    return nullptr;
}

std::unique_ptr<VectorNodes_t> NNGraph::findByLevel(int level)
{
    auto nodes = std::make_unique<VectorNodes_t>();
    // Levels outside 1.._maxLevel hold no node below the root, so the result is empty.
    if (level < 1 || level > _maxLevel)
        return nodes;
    NNGraphBfsIterator bfs(_root.next());
    bfs.iterate([&nodes, level](NNGraphNode* node) {
        if (node->level() == level)
            nodes->push_back(node);
    });
    return nodes;
}

std::vector<VectorNodes_t> NNGraph::bucketNodesByLevel() const
{
    // Makes _maxLevel + 1 buckets, so a bucket's index is its level and index 0, the root's level,
    // stays empty. The max with 0 covers _maxLevel = -1 before any assignment: one bucket.
    std::vector<VectorNodes_t> buckets(static_cast<std::size_t>(std::max(_maxLevel, 0)) + 1);
    NNGraphBfsIterator bfs(_root.next());
    bfs.iterate([&buckets, this](NNGraphNode* node) {
        if (node->level() >= 1 && node->level() <= _maxLevel)
            buckets[static_cast<std::size_t>(node->level())].push_back(node);
    });
    return buckets;
}

void NNGraph::setFinalLinearNodes(std::shared_ptr<VectorNodes_t> const& nodes)
{
    logLine("setFinalLinearNodes() runs");
    _finalLinearNodes = nodes;
}

void NNGraph::clear()
{
    _nodeStore.clear();
    _constructList.clear();
    _constructSet.clear();
    _latestProducer.clear();
    // The root's edges are cleared so it holds no pointers to the freed nodes.
    _root.next().clear();
    _root.prev().clear();
}

// ------------------------------------------------------------------- dumps

void NNGraph::dump(std::ostream& os) const
{
    // Draws the graph level by level as text, where flags[c] true means a vertical line continues
    // down column c.
    std::vector<VectorNodes_t> const buckets = bucketNodesByLevel();
    int maxColumn = 0;
    for (int level = 1; level <= _maxLevel; ++level)
        for (NNGraphNode* node : buckets[static_cast<std::size_t>(level)])
            maxColumn = std::max(maxColumn, node->column());

    // Index 0 is unused. Column 1 starts drawn because the first level hangs under the root.
    stdex::vector<bool> flags(static_cast<std::size_t>(std::max(maxColumn, 1)) + 1, false);
    flags[1] = true;
    // Negative columns are ignored, and columns past the current size grow the vector.
    auto setFlag = [&flags](int column, bool value) {
        if (column < 0)
            return;
        if (static_cast<std::size_t>(column) >= flags.size())
            flags.resize(static_cast<std::size_t>(column) + 1, false);
        flags[static_cast<std::size_t>(column)] = value;
    };

    for (int level = 1; level <= _maxLevel; ++level) {
        VectorNodes_t const* nodes = &buckets[static_cast<std::size_t>(level)];
        QELM_ASSERT(nodes->size() > 0);
        // A node joining several producers ends the lines of every producer after its first.
        for (NNGraphNode* node : *nodes)
            for (std::size_t i = 1; i < node->prev().size(); ++i)
                setFlag(node->prev()[i]->column(), false);
        bool anyConsumers = false;
        for (NNGraphNode* node : *nodes) {
            node->dump(os, flags, maxColumn);
            anyConsumers = anyConsumers || !node->next().empty();
        }
        // The connector row is printed only when some node on this level has consumers.
        if (anyConsumers) {
            for (int c = 1; c <= maxColumn; ++c)
                os << (static_cast<std::size_t>(c) < flags.size() && flags[static_cast<std::size_t>(c)] ? "| " : "  ");
            os << "\n";
        }
        // The columns of this level's nodes and their consumers carry lines into the next level.
        for (NNGraphNode* node : *nodes) {
            setFlag(node->column(), true);
            for (NNGraphNode* next : node->next())
                setFlag(next->column(), true);
        }
    }
}

std::ostream& operator<<(std::ostream& os, NNGraph const& graph)
{
    graph.dump(os);
    return os;
}

// Indents each node by two spaces per column. The text is built only when logging level 0 is
// enabled.
void NNGraph::dump(std::shared_ptr<VectorNodes_t> const& nodes)
{
    if (!Logging::enabled(0))
        return;
    std::ostringstream text;
    for (NNGraphNode* node : *nodes) {
        for (int i = 0; i < node->column(); ++i)
            text << "  ";
        text << node->graphName() << "\n";
    }
    Logging::NamedPoint np("NNGraph");
    np.stream(0) << "NNGraph::dump " << "\n" << text.str();
}

} // namespace QELM
