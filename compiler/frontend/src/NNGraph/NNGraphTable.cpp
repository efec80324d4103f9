/*
 * Builds and prints a level-by-column grid of a graph's nodes. createGraphTable registers nodes
 * level by level, works out the column count, then constructTable fills the grid in a fixed order.
 * That order is: one cell per node, split cells on a splitting node's row, merge cells on the row
 * above a merging node, then pass cells carried down beneath non-merge cells. The query methods
 * read shapes, kernels, strides, padding, groups and concat offsets from a node's attributes. dump
 * prints, for each level, one text row per query across all columns.
 */
#include "NNGraphTable.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

#include "NNGraph.h"
#include "NNGraphCgObject.h"
#include "NNGraphDataNode.h"
#include "QelmAssert.h"

namespace QELM {

namespace {

// 37 characters plus "| " makes 39, matching the separator's 39 dashes per column.
constexpr int kCellWidth = 37;  // then "| "

bool isConvLike(NNGraphNode const* node)
{
    return node->attr().type() == LT_Convolution || node->attr().type() == LT_Deconvolution;
}

// The shape of the feature map a data node stands for: a channel slice is
// its base map narrowed to the slice's channels.
NN::Feature::Shape dataNodeShape(std::shared_ptr<NNGraphDataNode> const& data)
{
    // For example, a slice of length 16 over a 64-channel base reports 16 channels with the base's
    // height and width.
    if (auto slice = std::dynamic_pointer_cast<NNGraphChannelSlicedFeatureNode>(data)) {
        NN::Feature::Shape shape = slice->base()->shape();
        shape.s1 = slice->length();
        return shape;
    }
    auto feature = std::dynamic_pointer_cast<NNGraphFeatureNode>(data);
    // A data node that is neither a channel slice nor a feature node fails this assertion.
    QELM_ASSERT(feature != nullptr);
    return feature->shape();
}

void printCell(std::ostream& os, std::string const& content)
{
    os << std::left << std::setw(kCellWidth) << content << std::right << "| ";
}

} // namespace

char const* toCellTypeString(TableCellType type)
{
    switch (type) {
    case TABLE_CELL_PASS:
        return "PASS";
    case TABLE_CELL_SPLIT:
        return "SPLIT";
    case TABLE_CELL_MERGE:
        return "MERGE";
    }
    // Reached only for a value outside the three listed cases.
    QELM_ASSERT(false);
}

std::shared_ptr<NNGraphTable> NNGraph::createGraphTable() const
{
    auto table = std::make_shared<NNGraphTable>();
    // The table keeps non-const node pointers, hence the cast in this const method.
    table->setRoot(const_cast<NNGraphNode*>(&_root));
    std::vector<VectorNodes_t> const buckets = bucketNodesByLevel();
    int columns = 0;
    // Level 0 is skipped, and buckets are indexed by level.
    for (int level = 1; level <= _maxLevel; ++level) {
        for (NNGraphNode* node : buckets[static_cast<std::size_t>(level)]) {
            table->addGraphNode(node);
            int extent = node->column();
            // A splitting node needs one extra column for each successor that merges. For example,
            // a node in column 2 with three successors, two of which have several predecessors,
            // gives an extent of 4.
            if (node->next().size() >= 2)
                extent += static_cast<int>(std::count_if(node->next().begin(), node->next().end(),
                                                         [](NNGraphNode const* n) { return n->prev().size() >= 2; }));
            columns = std::max(columns, extent);
        }
    }
    // A negative _maxLevel gives zero levels.
    table->constructTable(std::max(_maxLevel, 0), columns);
    return table;
}

void NNGraphTable::constructTable(int levels, int columns)
{
    _numLevels = levels;
    _numColumns = columns;
    // The passes must run in this order: split and merge cells land on or retype what createCell
    // placed, and markPass extends only cells already present.
    for (NNGraphNode* node : _nodes)
        createCell(node);
    for (NNGraphNode* node : _nodes)
        markSplit(node);
    for (NNGraphNode* node : _nodes)
        markMerge(node);
    markPass();
}

void NNGraphTable::createCell(NNGraphNode* node)
{
    // Node cells carry the node's id, and their source is the node's own level and column.
    auto cell = std::make_shared<NNGraphTableCell>(node->id(), node->level(), node->column(), TABLE_CELL_PASS, node);
    putCell(node->level(), node->column(), cell);
    _cellsById[node->id()] = cell;
    // Records the highest column that a real node uses on each level.
    int& highest = _columnByLevel[node->level()];
    highest = std::max(highest, node->column());
}

void NNGraphTable::markSplit(NNGraphNode* node)
{
    if (node->next().size() < 2)
        return;
    // Split cells have id 0 and no node, and their source is the splitting node's position.
    auto splitCell = [node] {
        return std::make_shared<NNGraphTableCell>(0, node->level(), node->column(), TABLE_CELL_SPLIT, nullptr);
    };
    for (NNGraphNode* consumer : node->next()) {
        // A successor in another column gets a split cell on this row at its own column. A
        // successor with several predecessors also gets one at the splitter's column plus one, the
        // same spot markMerge looks at.
        if (consumer->column() != node->column())
            putCell(node->level(), consumer->column(), splitCell());
        if (consumer->prev().size() >= 2)
            putCell(node->level(), node->column() + 1, splitCell());
    }
}

void NNGraphTable::markMerge(NNGraphNode* node)
{
    if (node->prev().size() < 2)
        return;
    // Merge marks go on the row above the merging node, at each producer's column, shifted one
    // right when the producer splits. A cell already there is retyped to MERGE.
    int const level = node->level() - 1;
    for (NNGraphNode* producer : node->prev()) {
        int const column = producer->column() + (producer->next().size() >= 2 ? 1 : 0);
        if (CellPtr existing = cellAt(level, column))
            existing->type = TABLE_CELL_MERGE;
        else
            putCell(level, column, std::make_shared<NNGraphTableCell>(0, 0, 0, TABLE_CELL_MERGE, nullptr));
    }
}

void NNGraphTable::markPass()
{
    // Only existing cells can continue downward, so walk each level's cells
    // (in column order) instead of the whole grid.
    for (int level = 1; level <= _numLevels; ++level) {
        auto row = _cells.find(level);
        if (row == _cells.end())
            continue;
        // Only columns from 1 to _numColumns are walked.
        for (auto it = row->second.lower_bound(1); it != row->second.end() && it->first <= _numColumns; ++it) {
            CellPtr const& cell = it->second;
            // Merge cells, and any type ordered at or after MERGE, are not carried further down.
            if (cell->type >= TABLE_CELL_MERGE)
                continue;
            // An empty spot below gets a pass cell that keeps the source of the cell above. Rows
            // are walked top-down, so the chain continues: a node at (2,3) with nothing beneath
            // yields pass cells at (3,3), (4,3) and so on, each with source (2,3).
            CellPtr below = cellAt(level + 1, it->first);
            if (!below) {
                putCell(level + 1, it->first,
                        std::make_shared<NNGraphTableCell>(0, cell->level, cell->column, TABLE_CELL_PASS, nullptr));
            } else if (below->id == 0) {
                below->level = cell->level;
                below->column = cell->column;
            }
        }
    }
}

NNGraphTable::CellPtr NNGraphTable::cellAt(int level, int column) const
{
    auto row = _cells.find(level);
    if (row == _cells.end())
        return nullptr;
    auto it = row->second.find(column);
    return it == row->second.end() ? nullptr : it->second;
}

NNGraphTable::CellPtr NNGraphTable::findNNGraphTableCell(int level, int column) const { return cellAt(level, column); }

NNGraphTable::CellPtr NNGraphTable::getTableCell(int id)
{
    auto it = _cellsById.find(static_cast<uint32_t>(id));
    return it == _cellsById.end() ? nullptr : it->second;
}

NNGraphNode* NNGraphTable::findNNGraphNode(int level, int column)
{
    CellPtr cell = cellAt(level, column);
    return cell ? cell->node : nullptr;
}

int NNGraphTable::getColumnByLevel(int level)
{
    auto it = _columnByLevel.find(level);
    return it == _columnByLevel.end() ? 0 : it->second;
}

// ------------------------------------------------------------------ queries

NN::Feature::Shape NNGraphTable::getIfmInfo(NNGraphNode* node) const
{
    QELM_ASSERT(node->attr().inDataNodes().size() != 0);
    // A node whose single producer splits and feeds a concat takes its shape from its first input
    // data node, narrowed if that is a channel slice. Any other node uses layer input shape 0.
    if (node->prev().size() == 1) {
        NNGraphNode const* producer = node->prev()[0];
        if (producer->next().size() >= 2 && producer->isImmPredecessorOfConcatNode())
            return dataNodeShape(node->attr().getFirstInDataNodes());
    }
    return NNGraphCgObject::getShape(node->attr().getInputShape(0));
}

bool NNGraphTable::hasIfmInfo(NNGraphNode* node) const { return !node->attr().inDataNodes().empty(); }

NN::Feature::Shape NNGraphTable::getOfmInfo(NNGraphNode* node) const
{
    QELM_ASSERT(node->attr().outDataNodes().size() != 0);
    return dataNodeShape(node->attr().getFirstOutDataNodes());
}

bool NNGraphTable::hasOfmInfo(NNGraphNode* node) const { return !node->attr().outDataNodes().empty(); }

NN::Kernel::Shape NNGraphTable::getKernelInfo(NNGraphNode* node) const
{
    if (isConvLike(node)) {
        auto const& kernel = node->attr().kernelData();
        QELM_ASSERT(kernel != nullptr);
        return kernel->shape();
    }
    if (node->attr().type() == LT_Pooling) {
        auto pool = node->attr().getPoolingParam();
        // Pooling has no output or input channel count, so both are reported as 0 alongside its
        // window height and width.
        return NN::Kernel::Shape(0, 0, static_cast<uint32_t>(pool->kernelH), static_cast<uint32_t>(pool->kernelW));
    }
    QELM_ASSERT(false);
}

bool NNGraphTable::hasKernelInfo(NNGraphNode* node) const
{
    if (isConvLike(node))
        return node->attr().kernelData() != nullptr;
    if (node->attr().type() == LT_Pooling)
        return node->attr().getPoolingParam()->kernelH != 0;
    return false;
}

std::pair<int32_t, int32_t> NNGraphTable::getStride(NNGraphNode* node) const
{
    if (isConvLike(node)) {
        auto const record = node->attr().getConvolutionParam();
        auto const& strides = *record->strides;
        // Strides are N,C,H,W, so entries 2 and 3 are height and width.
        return {strides.at(2), strides.at(3)};
    }
    if (node->attr().type() == LT_Pooling) {
        auto const record = node->attr().getPoolingParam();
        auto const& strides = *record->strides;
        return {strides.at(2), strides.at(3)};
    }
    return {1, 1};
}

std::pair<int32_t, int32_t> NNGraphTable::getPad(NNGraphNode* node) const
{
    if (isConvLike(node)) {
        auto const record = node->attr().getConvolutionParam();
        auto const& pads = *record->pads;
        // Pads are top, bottom, left, right, so entries 0 and 2 are top and left.
        return {pads.at(0), pads.at(2)};
    }
    if (node->attr().type() == LT_Pooling) {
        auto const record = node->attr().getPoolingParam();
        auto const& pads = *record->pads;
        return {pads.at(0), pads.at(2)};
    }
    return {0, 0};
}

int NNGraphTable::getGroupVal(NNGraphNode* node) const
{
    // Nodes that are not convolutions or deconvolutions report a group of 0.
    return isConvLike(node) ? node->attr().getConvolutionParam()->group : 0;
}

int32_t NNGraphTable::getMergedOffset(NNGraphNode* node) const
{
    QELM_ASSERT(node->attr().outDataNodes().size() != 0);
    auto const& first = node->attr().getFirstOutDataNodes();
    // The result is -1 when no successor is a concat. Otherwise it is the channel offset of the
    // first output when that output is a slice, else 0.
    if (!node->isImmPredecessorOfConcatNode())
        return -1;
    auto slice = std::dynamic_pointer_cast<NNGraphChannelSlicedFeatureNode>(first);
    return slice ? static_cast<int32_t>(slice->offset()) : 0;
}

// -------------------------------------------------------------------- print

void NNGraphTable::col_iter(std::ostream& os, std::function<void(CellPtr)> const& fn, int level) const
{
    // A missing cell prints blanks of full cell width so later columns stay aligned.
    for (int column = 1; column <= _numColumns; ++column) {
        if (CellPtr cell = cellAt(level, column))
            fn(cell);
        else
            os << std::string(kCellWidth, ' ') << "| ";
    }
    os << "\n";
}

void NNGraphTable::dump(std::ostream& os) const
{
    std::string separator;
    for (int c = 0; c < _numColumns; ++c)
        separator += std::string(39, '-');

    os << "========================================================== NNGraphTable Dump "
          "=========================================================="
       << "\n";
    os << "No of Level  : " << _numLevels << "\n";
    os << "No of Column : " << _numColumns << "\n";
    os << separator << "\n";

    NNGraphTable const* self = this;
    // Rows that describe the node itself are left blank on split, merge and pass cells.
    auto nodeRow = [&os](std::function<std::string(NNGraphNode*)> text) {
        // Wraps a text maker into a cell printer. Split, merge and pass cells have no node, so
        // they print a blank cell.
        return [&os, text](CellPtr cell) { printCell(os, cell->node ? text(cell->node) : std::string()); };
    };
    std::vector<std::function<void(CellPtr)>> rows;
    rows.push_back(nodeRow([](NNGraphNode* n) {
        std::ostringstream s;
        s << "Node Name : " << std::left << std::setw(24) << n->graphName();
        return s.str();
    }));
    rows.push_back(nodeRow([](NNGraphNode* n) {
        std::ostringstream s;
        s << "Type : " << std::left << std::setw(29) << layerTypeName(n->attr().type());
        return s.str();
    }));
    // This row is printed for every cell. For example, "Node   5, Type : PASS " is 22 characters
    // and "src(2, 3)" is 9, giving 36 - 31 = 5 spaces of padding, then " | ", so 39 in all.
    rows.push_back([&os](CellPtr cell) {
        std::ostringstream head;
        head << "Node " << std::setw(3) << cell->id << ", " << "Type : " << std::left << std::setw(5)
             << toCellTypeString(cell->type);
        std::ostringstream tail;
        tail << "src(" << cell->level << ", " << cell->column << ")";
        std::size_t const used = head.str().size() + tail.str().size();
        std::size_t const pad = used < kCellWidth - 1 ? kCellWidth - 1 - used : 0;
        os << head.str() << std::string(pad, ' ') << tail.str() << " | ";
    });
    rows.push_back(nodeRow([self](NNGraphNode* n) {
        std::ostringstream s;
        s << "IFM => ";
        if (self->hasIfmInfo(n)) {
            NN::Feature::Shape const shape = self->getIfmInfo(n);
            s << "C:" << shape.s1 << ", H:" << shape.s2 << ", W:" << shape.s3;
        }
        return s.str();
    }));
    rows.push_back(nodeRow([self](NNGraphNode* n) {
        std::ostringstream s;
        s << "OFM => ";
        if (self->hasOfmInfo(n)) {
            NN::Feature::Shape const shape = self->getOfmInfo(n);
            s << "C:" << shape.s1 << ", H:" << shape.s2 << ", W:" << shape.s3;
        }
        return s.str();
    }));
    rows.push_back(nodeRow([self](NNGraphNode* n) {
        std::ostringstream s;
        s << "Ker => ";
        if (self->hasKernelInfo(n)) {
            NN::Kernel::Shape const k = self->getKernelInfo(n);
            s << "O:" << k.o << ", C:" << k.i << ", H:" << k.h << ", W:" << k.w;
        }
        return s.str();
    }));
    rows.push_back(nodeRow([self](NNGraphNode* n) {
        auto const pad = self->getPad(n);
        std::ostringstream s;
        s << "Pad => " << "Pad H:" << pad.first << ", Pad W:" << pad.second;
        return s.str();
    }));
    rows.push_back(nodeRow([self](NNGraphNode* n) {
        auto const stride = self->getStride(n);
        std::ostringstream s;
        s << "Stride => " << "Stride H:" << stride.first << ", Stride W:" << stride.second;
        return s.str();
    }));

    // Each level prints all eight rows, each spanning every column, then a separator line.
    for (int level = 1; level <= _numLevels; ++level) {
        for (auto const& row : rows)
            col_iter(os, row, level);
        os << separator << "\n";
    }
}

std::ostream& operator<<(std::ostream& os, NNGraphTable const& table)
{
    table.dump(os);
    return os;
}

} // namespace QELM
