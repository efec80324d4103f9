/*
 * Tests createGraphTable, which lays the graph out as levels (rows) and columns (branches). Each
 * node gets a cell, and split, merge and pass cells mark where a branch opens, joins or just
 * carries on. Every cell records a source level and column. Cells without a node have id 0, so
 * they can only be found by position, while node cells are also found by id. The file also checks
 * the text drawings of the graph and the table, the per-node shape and parameter queries, and
 * writeDot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "GraphFixture.h"
#include "NNGraphCgObject.h"
#include "NNGraphDot.h"
#include "NNGraphTable.h"

using namespace QELM;
using namespace QELM::testing;
using ::testing::HasSubstr;

namespace {
// One table position to look up, the cell type and node name expected there, and the source
// position that the cell must record.
struct Expected {
    int level, column;
    TableCellType type;
    char const* node;  // null for split/merge/pass cells
    int srcLevel, srcColumn;
};
} // namespace

// bb's branch opens with a split cell at level 1 under in. It goes on as a pass cell at level 3
// that points back to bb at (2,2), and closes with a merge at level 4 beside a3, which is itself a
// merge cell carrying a node. A pass cell at level 6 hangs below cat.
TEST(GraphTable, SplitMergeAndPassCellsAroundAConcat)
{
    // in -> a1 -> a2 -> a3 -> cat and in -> bb -> cat
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("a1", "ReLU", {"in"});
    b.add("a2", "ReLU", {"a1"});
    b.add("a3", "ReLU", {"a2"});
    b.add("bb", "ReLU", {"in"});
    b.add("cat", "Concat", {"a3", "bb"});
    auto g = b.buildGraph();
    auto t = g->createGraphTable();

    // numLevels counts node levels only, so the pass row at level 6 lies beyond it. The six nodes
    // do not include the root.
    EXPECT_EQ(t->numLevels(), 5);
    EXPECT_EQ(t->numColumns(), 2);
    EXPECT_EQ(t->nodes().size(), 6u);
    std::vector<Expected> const cells = {
        {1, 1, TABLE_CELL_PASS, "in", 1, 1},     {1, 2, TABLE_CELL_SPLIT, nullptr, 1, 1},
        {2, 1, TABLE_CELL_PASS, "a1", 2, 1},     {2, 2, TABLE_CELL_PASS, "bb", 2, 2},
        {3, 1, TABLE_CELL_PASS, "a2", 3, 1},     {3, 2, TABLE_CELL_PASS, nullptr, 2, 2},
        {4, 1, TABLE_CELL_MERGE, "a3", 4, 1},    {4, 2, TABLE_CELL_MERGE, nullptr, 2, 2},
        {5, 1, TABLE_CELL_PASS, "cat", 5, 1},    {6, 1, TABLE_CELL_PASS, nullptr, 5, 1},
    };
    for (auto const& e : cells) {
        auto cell = t->findNNGraphTableCell(e.level, e.column);
        ASSERT_NE(cell, nullptr) << e.level << "," << e.column;
        EXPECT_EQ(cell->type, e.type) << e.level << "," << e.column;
        EXPECT_EQ(cell->level, e.srcLevel) << e.level << "," << e.column;
        EXPECT_EQ(cell->column, e.srcColumn) << e.level << "," << e.column;
        if (e.node) {
            ASSERT_NE(cell->node, nullptr);
            EXPECT_EQ(cell->node->graphName(), e.node);
            // A node cell's id leads back to the very same cell object.
            EXPECT_EQ(t->getTableCell(static_cast<int>(cell->id)), cell);
        } else {
            EXPECT_EQ(cell->node, nullptr);
            EXPECT_EQ(cell->id, 0u);
        }
    }
    // The table holds these cells and no others: one row below the last
    // level, no column beyond the widest.
    std::size_t held = 0;
    // The scan runs two past each bound, so any stray cell just outside the expected area would be
    // counted.
    for (int level = 0; level <= t->numLevels() + 2; ++level)
        for (int column = 0; column <= t->numColumns() + 2; ++column)
            held += t->findNNGraphTableCell(level, column) != nullptr;
    EXPECT_EQ(held, cells.size());
    // Column 2 ends with the merge at level 4, so nothing follows bb's branch below it.
    EXPECT_EQ(t->findNNGraphTableCell(5, 2), nullptr);
    EXPECT_EQ(t->findNNGraphTableCell(6, 2), nullptr);
    EXPECT_EQ(t->findNNGraphNode(2, 2)->graphName(), "bb");
    // findNNGraphNode gives null at a pass cell, even though findNNGraphTableCell finds a cell
    // there.
    EXPECT_EQ(t->findNNGraphNode(3, 2), nullptr);
    // The split cell at (1,2) does not count, so level 1 gives 1, while level 2 holds a1 and bb
    // and gives 2.
    EXPECT_EQ(t->getColumnByLevel(1), 1);
    EXPECT_EQ(t->getColumnByLevel(2), 2);
    EXPECT_EQ(t->getTableCell(99), nullptr);
}

// A chain fills one column with node cells and needs exactly one pass cell below the last level,
// whose source is level 3.
TEST(GraphTable, ChainHasOnlyNodeCellsAndOnePassBelow)
{
    NetBuilder b;
    b.add("a", "Input", {});
    b.add("b", "ReLU", {"a"});
    b.add("c", "ReLU", {"b"});
    auto g = b.buildGraph();
    auto t = g->createGraphTable();
    EXPECT_EQ(t->numLevels(), 3);
    EXPECT_EQ(t->numColumns(), 1);
    for (int level = 1; level <= 3; ++level)
        EXPECT_NE(t->findNNGraphNode(level, 1), nullptr);
    auto below = t->findNNGraphTableCell(4, 1);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->id, 0u);
    EXPECT_EQ(below->level, 3);
    EXPECT_EQ(t->findNNGraphTableCell(1, 2), nullptr);

    std::ostringstream drawing;
    // The graph's drawing prints one "o" line per node, showing its id, level/column and name,
    // with a "| " line between consecutive nodes.
    drawing << *g;
    EXPECT_EQ(drawing.str(), "o Id(1), L(1/1), a\n"
                             "| \n"
                             "o Id(2), L(2/1), b\n"
                             "| \n"
                             "o Id(3), L(3/1), c\n");

    std::ostringstream print;
    // Only the header is matched from the start; the per-cell lines are matched as substrings, and
    // pad and stride are printed with values 0 and 1 for these layers.
    print << *t;
    std::string const text = print.str();
    EXPECT_EQ(text.find("========================================================== NNGraphTable Dump "
                        "==========================================================\n"
                        "No of Level  : 3\nNo of Column : 1\n" +
                        std::string(39, '-') + "\n"),
              0u);
    EXPECT_THAT(text, HasSubstr("Node Name : a                        | \n"));
    EXPECT_THAT(text, HasSubstr("Type : ReLU"));
    EXPECT_THAT(text, HasSubstr("Node   2, Type : PASS      src(2, 1) | \n"));
    EXPECT_THAT(text, HasSubstr("Pad => Pad H:0, Pad W:0"));
    EXPECT_THAT(text, HasSubstr("Stride => Stride H:1, Stride W:1"));
}

// Column 2 opens with a backslash under in and closes with a slash above cat. Each node line has a
// marker in every column open at that level.
TEST(GraphTable, DrawingOfASplitShowsTheBranch)
{
    NetBuilder b;
    b.add("in", "Input", {});
    b.add("l", "ReLU", {"in"});
    b.add("r", "ReLU", {"in"});
    b.add("cat", "Concat", {"l", "r"});
    auto g = b.buildGraph();
    std::ostringstream drawing;
    g->dump(drawing);
    EXPECT_EQ(drawing.str(), "o   Id(1), L(1/1), in\n"
                             "| \\ \n"
                             "| | \n"
                             "o | Id(2), L(2/1), l\n"
                             "| o Id(3), L(2/2), r\n"
                             "| | \n"
                             "| / \n"
                             "o   Id(4), L(3/1), cat\n");
}

// getStride returns the last two stride entries, giving (2,3), and getPad returns the first and
// third pad entries, giving (4,6). The Pooling layer gives group 0 and the Input gives stride
// (1,1). The shape set for "in" does not make hasIfmInfo true.
TEST(GraphTable, ShapeAndParameterQueries)
{
    NetBuilder b;
    b.add("in", "Input", {});
    auto conv = std::make_shared<ConvAttr>();
    conv->strides = {1, 1, 2, 3};
    conv->pads = {4, 5, 6, 7};
    conv->group = 2;
    auto convLayer = b.add("conv", "Convolution", {"in"}, {}, conv);
    auto poolLayer = b.add("pool", "Pooling", {"conv"}, {}, std::make_shared<PoolAttr>());
    b.add("cat", "Concat", {"pool"});
    convLayer->_shapeMap["in"] = {1, 8, 16, 16};
    auto g = b.buildGraph();
    auto t = g->createGraphTable();
    NNGraphNode* c = nodeNamed(*g, "conv");
    NNGraphNode* p = nodeNamed(*g, "pool");

    EXPECT_EQ(t->getGroupVal(c), 2);
    EXPECT_EQ(t->getGroupVal(p), 0);
    EXPECT_EQ(t->getStride(c), std::make_pair(2, 3));
    EXPECT_EQ(t->getPad(c), std::make_pair(4, 6));
    EXPECT_EQ(t->getStride(nodeNamed(*g, "in")), std::make_pair(1, 1));
    EXPECT_FALSE(t->hasKernelInfo(c));
    EXPECT_FALSE(t->hasIfmInfo(c));

    // The fed and written shapes come from the data nodes attached to the node's attributes. A
    // plain feature node gives a merged offset of -1.
    auto ifm = std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), NN::Feature::Shape(1, 8, 16, 16));
    auto ofm = std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), NN::Feature::Shape(1, 4, 8, 8));
    c->attr().inDataNodes().push_back(ifm);
    c->attr().outDataNodes().push_back(ofm);
    EXPECT_EQ(t->getIfmInfo(c), NN::Feature::Shape(1, 8, 16, 16));
    EXPECT_EQ(t->getOfmInfo(c), NN::Feature::Shape(1, 4, 8, 8));
    EXPECT_EQ(t->getMergedOffset(c), -1);

    // pool writes channels 4..7 of the concatenation's buffer.
    auto base = std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), NN::Feature::Shape(1, 12, 8, 8));
    // A slice of 4 channels starting at channel 4 of a 12-channel base gives offset 4, and the
    // output shape is the slice's 4 channels, not the base's 12.
    p->attr().outDataNodes().push_back(
        std::make_shared<NNGraphChannelSlicedFeatureNode>(NNGraphCgObject::getNewDataId(), base, 4, 4));
    EXPECT_EQ(t->getMergedOffset(p), 4);
    EXPECT_EQ(t->getOfmInfo(p), NN::Feature::Shape(1, 4, 8, 8));
}

TEST(GraphTableDeathTest, QueriesNeedDataNodes)
{
    NetBuilder b;
    b.add("in", "Input", {});
    auto g = b.buildGraph();
    auto t = g->createGraphTable();
    NNGraphNode* in = nodeNamed(*g, "in");
    // Both queries assert that their data node list is not empty. A cell type with no name hits an
    // assertion of false.
    EXPECT_DEATH(t->getOfmInfo(in), "node->attr\\(\\).outDataNodes\\(\\).size\\(\\) != 0");
    EXPECT_DEATH(t->getIfmInfo(in), "node->attr\\(\\).inDataNodes\\(\\).size\\(\\) != 0");
    EXPECT_DEATH(toCellTypeString(static_cast<TableCellType>(7)), "false");
}

TEST(GraphDot, OneBoxPerNodeAndOneEdgePerLink)
{
    NetBuilder b;
    b.add("in", "Input", {});
    // The layer's blob is "c", so sum reads the blob "c" twice. The quotes in the name must come
    // out escaped in the dot label.
    b.addNamed("conv \"1\"", "Convolution", {"in"}, {"c"}, std::make_shared<ConvAttr>());
    b.add("sum", "Eltwise", {"c", "c"});
    auto g = b.buildGraph();
    // The activation adds a fourth line to that node's label. The two links from c give two
    // identical n2 -> n3 edges.
    nodeNamed(*g, "conv \"1\"")->attr().setActivationType(LT_ReLU6);
    std::ostringstream dot;
    writeDot(dot, *g);
    EXPECT_EQ(dot.str(), "digraph NNGraph {\n"
                         "  node [shape=box];\n"
                         "  n1 [label=\"in\\nInput\\nlevel 1\"];\n"
                         "  n2 [label=\"conv \\\"1\\\"\\nConvolution\\nlevel 2\\nactivation ReLU6\"];\n"
                         "  n3 [label=\"sum\\nEltwise\\nlevel 3\"];\n"
                         "  n1 -> n2;\n"
                         "  n2 -> n3;\n"
                         "  n2 -> n3;\n"
                         "}\n");
}
