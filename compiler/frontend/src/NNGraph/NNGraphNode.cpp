/*
 * Gives a graph node predicates over its predecessor and successor lists that recognise merge,
 * split and concat neighbourhoods. It also splices a node into an edge, and draws one node as an
 * ASCII row with join and branch marks. dump takes a column-flag vector shared across calls: each
 * branch it draws sets a flag, so later rows draw a "| " line in that column.
 */
#include <algorithm>

#include "NNGraph.h"

namespace QELM {

NNGraphNode::NNGraphNode() = default;

NNGraphNode::NNGraphNode(std::shared_ptr<NNLayer> const& layer, unsigned int id) : _id(id), _attr(layer) {}

bool NNGraphNode::isMergeNode() const { return _prev.size() >= 2; }

bool NNGraphNode::isImmSuccessorOfSplitNode() const
{
    // True when the node has exactly one predecessor and that predecessor has two or more
    // successors.
    return _prev.size() == 1 && _prev[0]->next().size() >= 2;
}

bool NNGraphNode::isImmPredecessorOfConcatNode() const
{
    return std::any_of(_next.begin(), _next.end(),
                       [](NNGraphNode const* n) { return n->attr().type() == LT_Concat; });
}

bool NNGraphNode::isImmPredecessorOfMergeNode() const
{
    return std::any_of(_next.begin(), _next.end(), [](NNGraphNode const* n) { return n->isMergeNode(); });
}

void NNGraphNode::insertAt(NNGraphNode* node, NNGraphNode* next)
{
    if (next == nullptr) {
        _next.push_back(node);
        node->_prev.push_back(this);
        return;
    }
    // Every link from this node to next now points at node, and next's links back to this point at
    // node. node gains one predecessor and one successor link. A null next just appends node as a
    // further successor.
    std::replace(_next.begin(), _next.end(), next, node);
    node->_prev.push_back(this);
    node->_next.push_back(next);
    std::replace(next->_prev.begin(), next->_prev.end(), this, node);
}

std::string NNGraphNode::graphName() const
{
    return _attr.hasParam() ? _attr.layer()->getName() : std::string("ROOT");
}

namespace {
// A column carries a line when its flag is set; columns past the row have none.
char const* columnMark(stdex::vector<bool> const& flags, int column)
{
    bool const on = column >= 0 && static_cast<std::size_t>(column) < flags.size() && flags[column];
    return on ? "| " : "  ";
}

void setFlag(stdex::vector<bool>& flags, int column)
{
    if (column < 0)
        return;
    if (static_cast<std::size_t>(column) >= flags.size())
        flags.resize(static_cast<std::size_t>(column) + 1, false);
    flags[column] = true;
}
} // namespace

void NNGraphNode::dump(std::ostream& os, stdex::vector<bool>& columns, int maxColumn) const
{
    // A merge node is preceded by a row with one "/ " for each predecessor after the first.
    if (_prev.size() >= 2) {
        os << "| ";
        for (std::size_t i = 1; i < _prev.size(); ++i)
            os << "/ ";
        os << "\n";
    }
    for (int c = 1; c < _column; ++c)
        os << columnMark(columns, c);
    os << "o ";
    for (int c = _column + 1; c <= maxColumn; ++c)
        os << columnMark(columns, c);
    os << "Id(" << _id << "), L(" << _level << "/" << _column << "), " << graphName() << "\n";

    if (_next.size() >= 2) {
        // The leading "| " stands for column 1.
        os << "| ";
        int position = 2;
        for (std::size_t i = 1; i < _next.size(); ++i) {
            for (; position < _next[i]->column(); ++position)
                os << columnMark(columns, position);
            os << "\\ ";
            setFlag(columns, position);
            ++position;
        }
        for (; position <= maxColumn; ++position)
            os << columnMark(columns, position);
        os << "\n";
    }
}

} // namespace QELM
