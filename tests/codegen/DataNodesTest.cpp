/*
 * Tests how NNGraphCgObject::getShape turns axis lists into feature shapes, how graph-side data
 * nodes wrap their codegen nodes, and the process-wide id counters getNewDataId and getNewOpId.
 * The counters are static and shared by every test in the process, so the counter tests either
 * measure from a value drawn first or run in a freshly started death-test child to see the
 * starting values. compileOnce builds a three-layer chain, constructs and linearizes the graph,
 * and draws one data id per node in that order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "NNGraph.h"
#include "NNGraphCgObject.h"
#include "NNGraphDataNode.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

using namespace QELM;

TEST(GetShape, TwoThreeAndFourEntries)
{
    // Two entries fill N and C with height and width 1, three fill N, C and H with width 1, four
    // map one to one, and a fifth entry is dropped; every result has layout false.
    EXPECT_EQ(NNGraphCgObject::getShape({1, 1000}), NN::Feature::Shape(1, 1000, 1, 1, false));
    EXPECT_EQ(NNGraphCgObject::getShape({1, 16, 10}), NN::Feature::Shape(1, 16, 10, 1, false));
    EXPECT_EQ(NNGraphCgObject::getShape({1, 3, 224, 112}), NN::Feature::Shape(1, 3, 224, 112, false));
    EXPECT_EQ(NNGraphCgObject::getShape({1, 3, 224, 112, 9}), NN::Feature::Shape(1, 3, 224, 112, false));
}

TEST(GetShape, SingleEntryIsUnsupported)
{
    // A single entry throws a runtime_error naming the count, while an empty list trips an
    // assertion instead, as the next test shows.
    try {
        NNGraphCgObject::getShape({5});
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "getShape: num_axes(1) is not supported");
    }
}

TEST(GetShapeDeathTest, EmptyShapeIsAProgrammingError)
{
    // The death regex must match the asserted expression, so its parentheses are escaped.
    EXPECT_DEATH(NNGraphCgObject::getShape({}), "shape.size\\(\\) > 0");
}

TEST(DataNodes, FeatureNodeWrapsItsCodegenNode)
{
    NNGraphFeatureNode node(NPU::Graph::Data::ID(12), NN::Feature::Shape(1, 8, 4, 4));
    EXPECT_EQ(node.id(), NPU::Graph::Data::ID(12));
    EXPECT_EQ(node.shape(), NN::Feature::Shape(1, 8, 4, 4));
    // cgNode and cgFeatureNode return the same wrapped codegen node, and it carries the graph
    // node's id 12.
    EXPECT_EQ(node.cgNode(), node.cgFeatureNode());
    EXPECT_EQ(node.cgNode()->id(), NPU::Graph::Data::ID(12));

    node.setSliceOffset("a", 0);
    node.setSliceOffset("b", 8);
    // Setting an offset again for a name already present replaces it, so b reads 16, not 8.
    node.setSliceOffset("b", 16);
    EXPECT_EQ(node.getSliceOffset("a"), 0u);
    EXPECT_EQ(node.getSliceOffset("b"), 16u);
}

TEST(DataNodesDeathTest, UnknownSliceOffset)
{
    NNGraphFeatureNode node(NPU::Graph::Data::ID(1), NN::Feature::Shape());
    // An unknown layer name fails the assertion rather than reading as zero.
    EXPECT_DEATH(node.getSliceOffset("never"), "_sliceOffset.find\\(layername\\) != _sliceOffset.end\\(\\)");
}

TEST(DataNodes, SliceKeepsItsBaseAlive)
{
    auto base = std::make_shared<NNGraphFeatureNode>(NPU::Graph::Data::ID(1), NN::Feature::Shape(1, 12, 2, 2));
    // The weak_ptr observes the base without owning it; after base.reset only the slice's
    // reference keeps it alive.
    std::weak_ptr<NNGraphFeatureNode> watch = base;
    NNGraphChannelSlicedFeatureNode slice(NPU::Graph::Data::ID(2), base, 4, 8);
    base.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(slice.base()->id(), NPU::Graph::Data::ID(1));
    EXPECT_EQ(slice.offset(), 4u);
    EXPECT_EQ(slice.length(), 8u);
    // The codegen slice points at the same codegen feature node the wrapped base holds, so the two
    // graphs stay linked.
    auto cg = std::static_pointer_cast<NPU::Graph::Data::ChannelSlicedFeatureNode>(slice.cgNode());
    EXPECT_EQ(cg->base(), slice.base()->cgFeatureNode());
}

namespace {
// What the data filler does per compilation: one feature map per node, each
// with a fresh id.
std::vector<uint32_t> compileOnce()
{
    NNNetwork net;
    for (std::string name : {"in", "a", "b"}) {
        std::vector<std::string> inputs;
        // Each layer after the first reads the previous layer's name, giving the chain in -> a ->
        // b.
        if (!net.layers().empty())
            inputs.push_back(net.layers().back()->getName());
        net.addLayer(std::make_shared<NNLayer>(name, "ReLU", inputs, std::vector<std::string>{name},
                                               std::make_shared<BasicAttr>()));
    }
    NNGraph graph;
    graph.construct(&net);
    std::vector<uint32_t> ids;
    auto const order = graph.linearize();
    // linearize returns a pointer to the ordered node list; each node receives one fresh data id
    // in that order.
    for (NNGraphNode* node : *order) {
        auto data = std::make_shared<NNGraphFeatureNode>(NNGraphCgObject::getNewDataId(), NN::Feature::Shape());
        node->attr().outDataNodes().push_back(data);
        ids.push_back(data->id());
    }
    return ids;
}
} // namespace

[[noreturn]] void checkFreshCountersAndExit()
{
    // In a fresh process the data counter starts at 0 and the op counter, kept apart from it, also
    // starts at 0 after two data draws; the && chain stops at the first failing check.
    bool ok = NNGraphCgObject::getNewDataId() == NPU::Graph::Data::ID(0) &&
              NNGraphCgObject::getNewDataId() == NPU::Graph::Data::ID(1) &&
              NNGraphCgObject::getNewOpId() == NPU::Graph::Op::ID(0);
    // After the two draws above, the first compilation gets 2, 3, 4 and the second continues at 5,
    // 6, 7: the counter is not reset between compilations.
    ok = ok && compileOnce() == std::vector<uint32_t>{2, 3, 4};
    ok = ok && compileOnce() == std::vector<uint32_t>{5, 6, 7};
    // The exit status carries the result back to EXPECT_EXIT, which expects 0.
    std::exit(ok ? 0 : 1);
}

TEST(IdCountersDeathTest, StartAtZeroInAFreshProcessAndContinueAcrossCompilations)
{
    // The "threadsafe" death-test child re-runs the program, so it sees the
    // counters as they are right after loading.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty regex places no demand on the child's stderr.
    EXPECT_EXIT(checkFreshCountersAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(IdCounters, EachCallTakesTheNextNumber)
{
    // Earlier tests may already have advanced the counter, so every expectation is relative: if
    // first is 10, compileOnce yields 11, 12, 13 and the next draw is 14.
    uint32_t const first = NNGraphCgObject::getNewDataId();
    auto ids = compileOnce();
    EXPECT_EQ(ids, (std::vector<uint32_t>{first + 1, first + 2, first + 3}));
    EXPECT_EQ(NNGraphCgObject::getNewDataId(), NPU::Graph::Data::ID(first + 4));
    // Data draws do not advance the op counter, so two op draws in a row differ by exactly 1.
    uint32_t const op = NNGraphCgObject::getNewOpId();
    EXPECT_EQ(NNGraphCgObject::getNewOpId(), NPU::Graph::Op::ID(op + 1));
}
