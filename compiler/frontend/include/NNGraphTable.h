// The graph laid out as a grid of levels x columns, with split, merge and
// pass-through cells between the node cells, plus per-node shape and
// parameter queries. Handed to the backend next to the codegen graph.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "NPUGraph.h"

namespace QELM {

class NNGraphNode;

// Cell kinds of the grid; the numeric values are fixed explicitly since the type is a 32-bit
// unsigned enum handed on with the table.
enum TableCellType : uint32_t {
    TABLE_CELL_PASS = 0,  // a node, or a line passing through
    TABLE_CELL_SPLIT = 1,
    TABLE_CELL_MERGE = 2,
};

char const* toCellTypeString(TableCellType type);

// One grid position; level and column locate it, and node is set only for cells that stand for a
// graph node.
struct NNGraphTableCell {
    uint32_t id = 0;  // 0 for cells that are not nodes
    int32_t level = 0;
    int32_t column = 0;
    TableCellType type = TABLE_CELL_PASS;
    NNGraphNode* node = nullptr;

    NNGraphTableCell() = default;
    NNGraphTableCell(uint32_t id_, int32_t level_, int32_t column_, TableCellType type_, NNGraphNode* node_)
        : id(id_), level(level_), column(column_), type(type_), node(node_)
    {
    }
};

class NNGraphTable {
public:
    using CellPtr = std::shared_ptr<NNGraphTableCell>;

    NNGraphTable() = default;

    // Appends without checking for duplicates, so a node added twice is listed twice, in insertion
    // order.
    void addGraphNode(NNGraphNode* node) { _nodes.push_back(node); }
    void setRoot(NNGraphNode* root) { _root = root; }
    // Null on a table whose root was never set.
    NNGraphNode* root() const { return _root; }
    std::vector<NNGraphNode*> const& nodes() const { return _nodes; }

    void constructTable(int levels, int columns);
    void createCell(NNGraphNode* node);
    void markSplit(NNGraphNode* node);
    void markMerge(NNGraphNode* node);
    void markPass();

    // Both counts are zero on a default-constructed table.
    int numLevels() const { return _numLevels; }
    int numColumns() const { return _numColumns; }

    CellPtr findNNGraphTableCell(int level, int column) const;
    CellPtr getTableCell(int id);
    NNGraphNode* findNNGraphNode(int level, int column);
    int getColumnByLevel(int level);

    NN::Feature::Shape getIfmInfo(NNGraphNode* node) const;
    bool hasIfmInfo(NNGraphNode* node) const;
    NN::Feature::Shape getOfmInfo(NNGraphNode* node) const;
    bool hasOfmInfo(NNGraphNode* node) const;
    NN::Kernel::Shape getKernelInfo(NNGraphNode* node) const;
    bool hasKernelInfo(NNGraphNode* node) const;
    std::pair<int32_t, int32_t> getStride(NNGraphNode* node) const;
    std::pair<int32_t, int32_t> getPad(NNGraphNode* node) const;
    int getGroupVal(NNGraphNode* node) const;
    int32_t getMergedOffset(NNGraphNode* node) const;

    void dump(std::ostream& os) const;
    void col_iter(std::ostream& os, std::function<void(CellPtr)> const& fn, int level) const;

private:
    CellPtr cellAt(int level, int column) const;
    // Uses map operator[], so the level's inner map is created on first use and any cell already
    // at that position is replaced.
    void putCell(int level, int column, CellPtr const& cell) { _cells[level][column] = cell; }

    std::vector<NNGraphNode*> _nodes;
    int _numLevels = 0;
    int _numColumns = 0;
    // Sparse grid keyed by level, then column; positions never filled have no entry, and the
    // ordered maps walk levels and columns in ascending order.
    std::map<int, std::map<int, CellPtr>> _cells;
    // Shares cell objects with _cells through shared pointers, so a cell reached by id is the same
    // object as the one in the grid.
    std::map<uint32_t, CellPtr> _cellsById;
    std::map<int, int> _columnByLevel;
    NNGraphNode* _root = nullptr;
};

std::ostream& operator<<(std::ostream& os, NNGraphTable const& table);

} // namespace QELM
