// AddDummyConvFilter: identity 1x1 convolutions between a concatenation and
// the odd grouped convolutions next to it.
#include <gmock/gmock.h>

#include <vector>

#include "CompileOptions.h"
#include "GraphTest.h"
#include "NNGraphFilter.h"
#include "NPUData.h"
#include "nnmodel/LayerAttrs.h"

namespace graph_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One small network per case, with the filter run as the driver runs it.
class DummyNet : public test_support::NetworkBuilder {
public:
    // A convolution of `channels` outputs in `group` groups reading `from`.
    void groupedConv(std::string const& name, std::string const& from, int channels, int group)
    {
        Shape out = shapeOf(from);
        out.at(1) = channels;
        auto& attr = test_support::attrOf<ConvAttr>(*conv(name, {from}, out));
        attr.inputChannels = shapeOf(from).at(1);
        attr.group = group;
    }

    void build()
    {
        graph = buildGraph();
        NNGraphBfsIterator bfs(graph->root().next());
        bfs.iterate([this](NNGraphNode* n) { _nodes[n->graphName()] = n; });
    }

    NNGraphNode* node(std::string const& name) const { return _nodes.at(name); }

    void runFilter(SOCType soc)
    {
        LogCapture quiet(Logging::kOff);
        AddDummyConvFilter(soc).run(graph);
    }

    Names linearNames() const { return names(*graph->linearize()); }
    static Names names(VectorNodes_t const& nodes) { return test_support::graphNames(nodes); }

    std::shared_ptr<NNGraph> graph;

private:
    std::map<std::string, NNGraphNode*> _nodes;
};

// Everything a dummy convolution of `c` channels carries: an identity that
// the fixed-point arithmetic reproduces exactly.
void expectIdentityConvolution(NNGraphNode const& d, unsigned c, unsigned shiftBytesPerChannel)
{
    NNGraphAttribute const& attr = d.attr();
    EXPECT_EQ(attr.type(), LT_Convolution);
    EXPECT_EQ(attr.activationType(), LT_Unknown);
    ASSERT_NE(attr.kernelData(), nullptr);
    EXPECT_EQ(attr.kernelData()->shape(), NN::Kernel::Shape(c, c, 1, 1));
    for (unsigned o = 0; o < c; ++o)
        for (unsigned i = 0; i < c; ++i)
            EXPECT_EQ(attr.kernelData()->at(o, i, 0, 0), o == i ? 1 : 0) << o << "," << i;
    ASSERT_NE(attr.biasData(), nullptr);
    ASSERT_EQ(attr.biasData()->size(), c);
    for (unsigned k = 0; k < c; ++k)
        EXPECT_EQ(attr.biasData()->value(k), 0u);
    ASSERT_NE(attr.shiftData(), nullptr);
    EXPECT_EQ(attr.shiftData()->data(), std::vector<unsigned char>(c * shiftBytesPerChannel, 0));
    ASSERT_NE(attr.slopeData(), nullptr);
    ASSERT_EQ(attr.slopeData()->size(), c);
    for (unsigned k = 0; k < c; ++k)
        EXPECT_EQ(attr.slopeData()->value(k), 1u);
    ASSERT_NE(attr.slopeShiftData(), nullptr);
    EXPECT_EQ(attr.slopeShiftData()->data(), std::vector<unsigned char>(c, 0));
    auto const record = attr.getConvolutionParam();
    EXPECT_TRUE(record->synthetic);
    EXPECT_FALSE(record->biasTerm);
    EXPECT_EQ(record->group, 1);
    EXPECT_EQ(record->outputDepth, static_cast<int>(c));
    EXPECT_THAT(*record->pads, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(*record->strides, ElementsAre(1, 1, 1, 1));
}

TEST(AddDummyConvFilter, AnOddGroupedProducerWritesThroughAnIdentityConvolution)
{
    DummyNet t;
    CompileOptions::GetInstance().dataBitWidth = 16;
    t.input("in", {1, 3, 4, 4});
    t.groupedConv("dw", "in", 3, 3);
    t.conv("side", {"in"}, {1, 4, 4, 4});
    t.concat("cat", {"dw", "side"}, {1, 7, 4, 4});
    t.build();
    NNGraphId_t const nextId = t.graph->nextId();
    int const level = t.node("dw")->level();
    t.runFilter(SOC1);

    NNGraphNode* dw = t.node("dw");
    NNGraphNode* cat = t.node("cat");
    ASSERT_EQ(dw->next().size(), 1u);
    NNGraphNode* d = dw->next()[0];
    EXPECT_EQ(d->graphName(), "dummyConv_dw");
    EXPECT_EQ(d->id(), nextId + 1);
    EXPECT_EQ(d->level(), level + 1);
    EXPECT_EQ(d->column(), dw->column());
    EXPECT_THAT(d->prev(), ElementsAre(dw));
    EXPECT_THAT(d->next(), ElementsAre(cat));
    // In dw's place, ahead of side.
    EXPECT_THAT(t.names(cat->prev()), ElementsAre("dummyConv_dw", "side"));
    expectIdentityConvolution(*d, 3, 2);
    EXPECT_THAT(d->attr().getInputShape(0), ElementsAre(1, 3, 4, 4));
    EXPECT_THAT(d->attr().getOutputShape(0), ElementsAre(1, 3, 4, 4));
    // The concatenation reads the dummy's blob, of the same shape.
    EXPECT_EQ(cat->attr().layer()->getInputs().at(0), d->attr().layer()->getOutputs().at(0));
    EXPECT_THAT(cat->attr().getInputShape(0), ElementsAre(1, 3, 4, 4));
    EXPECT_THAT(t.linearNames(), ElementsAre("in", "side", "dw", "dummyConv_dw", "cat"));
}

struct ProducerCase {
    char const* name;
    SOCType soc;
    int channels;
    int group;
    bool dummy;
};

TEST(AddDummyConvFilter, OnlyOddGroupedProducersOffSoc3GetOne)
{
    ProducerCase const cases[] = {
        {"odd grouped, SOC0", SOC0, 3, 3, true},
        {"odd grouped, SOC2", SOC2, 5, 5, true},
        {"even grouped", SOC1, 4, 4, false},
        {"odd ungrouped", SOC1, 3, 1, false},
        {"odd grouped, SOC3", SOC3, 3, 3, false},
    };
    for (ProducerCase const& c : cases) {
        SCOPED_TRACE(c.name);
        DummyNet t;
        t.input("in", {1, 8, 4, 4});
        t.groupedConv("g", "in", c.channels, c.group);
        t.concat("cat", {"g", "in"}, {1, c.channels + 8, 4, 4});
        t.build();
        // A concatenation next to any grouped convolution is a candidate; its depth decides.
        EXPECT_EQ(AddDummyConvFilter(c.soc).needsFilter(*t.node("cat")), c.soc != SOC3 && c.group > 1);
        t.runFilter(c.soc);
        EXPECT_EQ(t.graph->storedNodeCount(), c.dummy ? 4u : 3u);
        EXPECT_EQ(t.node("g")->firstNext()->graphName(), c.dummy ? "dummyConv_g" : "cat");
    }
}

// The dummy before a consumer copies what the consumer reads: its input
// channels (7), not its output channels (14); it sits one level before it.
TEST(AddDummyConvFilter, AnOddGroupedConsumerReadsThroughACopyOfItsInputDepth)
{
    DummyNet t;
    t.input("in", {1, 3, 4, 4});
    t.conv("side", {"in"}, {1, 4, 4, 4});
    t.concat("cat", {"in", "side"}, {1, 7, 4, 4});
    t.groupedConv("wide", "cat", 14, 7);
    t.build();
    int const level = t.node("wide")->level();
    t.runFilter(SOC1);

    NNGraphNode* wide = t.node("wide");
    ASSERT_EQ(wide->prev().size(), 1u);
    NNGraphNode* d = wide->prev()[0];
    EXPECT_EQ(d->graphName(), "dummyConv_wide");
    EXPECT_EQ(d->level(), level - 1);
    EXPECT_THAT(d->prev(), ElementsAre(t.node("cat")));
    EXPECT_THAT(t.node("cat")->next(), ElementsAre(d));
    expectIdentityConvolution(*d, 7, 1);
    EXPECT_EQ(wide->attr().layer()->getInputs().at(0), d->attr().layer()->getOutputs().at(0));
    EXPECT_THAT(wide->attr().getInputShape(0), ElementsAre(1, 7, 4, 4));
    EXPECT_THAT(t.linearNames(), ElementsAre("in", "side", "cat", "dummyConv_wide", "wide"));
}

struct ConsumerCase {
    char const* name;
    int left;   // channels of the ungrouped producer
    int right;  // channels of the other one
    bool dummy;
};

// An ungrouped odd producer leaves the buffer odd-aligned for every grouped
// reader, even one of even depth; without one, only odd depths need a copy.
TEST(AddDummyConvFilter, AnUngroupedOddProducerGivesEveryGroupedConsumerACopy)
{
    ConsumerCase const cases[] = {
        {"3 + 3: odd producer, even reader", 3, 3, true},
        {"2 + 4: even producers, even reader", 2, 4, false},
        {"2 + 5: odd producer, odd reader", 2, 5, true},
    };
    for (ConsumerCase const& c : cases) {
        SCOPED_TRACE(c.name);
        DummyNet t;
        t.input("in", {1, 3, 4, 4});
        t.conv("a", {"in"}, {1, c.left, 4, 4});
        t.conv("b", {"in"}, {1, c.right, 4, 4});
        int const total = c.left + c.right;
        t.concat("cat", {"a", "b"}, {1, total, 4, 4});
        t.groupedConv("dw", "cat", total, total);
        t.conv("plain", {"cat"}, {1, 5, 4, 4});
        t.build();
        t.runFilter(SOC1);
        EXPECT_EQ(t.node("dw")->firstPrev()->graphName(), c.dummy ? "dummyConv_dw" : "cat");
        // Ungrouped readers and ungrouped producers never get one.
        EXPECT_EQ(t.node("plain")->firstPrev()->graphName(), "cat");
        EXPECT_THAT(t.names(t.node("cat")->prev()), ElementsAre("a", "b"));
    }
}

} // namespace
} // namespace graph_test
