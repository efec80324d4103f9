// FullyConnectedAsConvolutionFilter: a quantised fully connected layer becomes
// a convolution whose window is its whole input, keeping its constants and
// quantisation; one without what a convolution needs is refused by name.
#include <gmock/gmock.h>

#include "GraphTest.h"
#include "NNGraphFilter.h"
#include "nnmodel/LayerAttrs.h"

using namespace graph_test;
using testing::HasSubstr;

namespace {

// "fc" of 3 outputs over "in" of `in` (N, C, H, W), with 3 × (C·H·W) weights
// of 130 and quantisation, built as the driver builds a graph.
struct FcGraph : test_support::NetworkBuilder {
    // Kept so that, once the filter has swapped the layer's attribute, the test can compare the
    // convolution's constants with the originals.
    std::shared_ptr<InnerProductAttr> fc;
    std::shared_ptr<NNGraph> graph;
    // Found by searching the built graph; it stays null if no node is named "fc".
    NNGraphNode* node = nullptr;

    // spoil, when given, damages the finished attribute before the graph is built, so each refusal
    // case differs from a good layer in one respect only.
    explicit FcGraph(Shape in, void (*spoil)(InnerProductAttr&) = nullptr)
    {
        input("in", in);
        fc = std::dynamic_pointer_cast<InnerProductAttr>(innerProduct("fc", {"in"}, 3)->getAttr());
        // Holds one weight per output for each input value; for example, an input of {1, 4, 2, 3}
        // needs 3·4·2·3 = 72 bytes.
        std::size_t const count = 3u * std::size_t(in[1]) * in[2] * in[3];
        fc->weights = std::make_shared<std::vector<unsigned char>>(count, 130);
        fc->biasTerm = true;
        fc->biases = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, 2, 3});
        fc->input = {{0.5f}, {128}};
        fc->weight = {{0.25f}, {120}};
        fc->output = {{0.75f}, {7}};
        fc->fusedActivation = 1;
        if (spoil)
            spoil(*fc);
        graph = buildGraph();
        NNGraphBfsIterator bfs(graph->root().next());
        bfs.iterate([this](NNGraphNode* n) {
            if (n->graphName() == "fc")
                node = n;
        });
    }
};

TEST(FullyConnectedFilter, SpatialOrFlatInputBecomesAConvolutionOverItsWholeWindow)
{
    // The spatial input {1,4,2,3} becomes a 2×3 kernel over 4 channels, and the flat input
    // {1,12,1,1} becomes a 1×1 kernel over 12.
    struct Case {
        Shape in;
        int channels, height, width;
    } const cases[] = {{{1, 4, 2, 3}, 4, 2, 3}, {{1, 12, 1, 1}, 12, 1, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.channels);
        LogCapture quiet(Logging::kOff);
        FcGraph g(c.in);
        auto const& fc = g.fc;
        ASSERT_NE(g.node, nullptr);
        EXPECT_TRUE(FullyConnectedAsConvolutionFilter().needsFilter(*g.node));
        FullyConnectedAsConvolutionFilter().run(g.graph);

        NNGraphNode const* n = g.node;
        EXPECT_EQ(n->attr().type(), LT_Convolution);
        // A null cast here would mean the layer still holds its fully connected attribute.
        auto const conv = std::dynamic_pointer_cast<ConvAttr>(n->attr().layer()->getAttr());
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(conv->kernelSize, (std::vector<int>{c.height, c.width}));
        EXPECT_EQ(conv->inputChannels, c.channels);
        EXPECT_EQ(conv->outputChannels, 3);
        EXPECT_EQ(conv->padType, "VALID");
        EXPECT_EQ(conv->pads, (std::vector<int>{0, 0, 0, 0}));
        // EXPECT_EQ on shared_ptr compares the pointers, so the convolution must hold the very
        // same weight and bias vectors.
        EXPECT_EQ(conv->weights, fc->weights);
        EXPECT_EQ(conv->biases, fc->biases);
        EXPECT_TRUE(conv->hasBias());
        EXPECT_EQ(conv->inputZeroPoints, std::vector<unsigned>{128});
        EXPECT_EQ(conv->weightZeroPoints, std::vector<unsigned>{120});
        EXPECT_EQ(conv->outputZeroPoints, std::vector<unsigned>{7});
        EXPECT_EQ(conv->weightScales, std::vector<float>{0.25f});
        EXPECT_EQ(conv->fusedActivation, 1);
        // Because the window covers the whole input with no padding, each of the 3 outputs is a
        // single 1×1 point.
        EXPECT_EQ(n->attr().getOutputShape(0), (std::vector<int>{1, 3, 1, 1}));
    }
}

TEST(FullyConnectedFilter, AFullyConnectedLayerItCannotCarryIsRefusedByName)
{
    struct Case {
        char const* what;
        void (*spoil)(InnerProductAttr&);
        char const* problem;
    } const cases[] = {
        {"no weights", [](InnerProductAttr& a) { a.weights = nullptr; }, "no quantised weights"},
        {"weights of another count", [](InnerProductAttr& a) { a.weights->pop_back(); }, "weights do not fit"},
        {"no output scale", [](InnerProductAttr& a) { a.output.scales.clear(); }, "scale missing"},
        {"bias term without biases", [](InnerProductAttr& a) { a.biases = nullptr; }, "no bias values"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture quiet(Logging::kOff);
        // An input of {1,4,1,1} needs 12 weights, so after pop_back only 11 remain and the count
        // no longer fits.
        FcGraph g({1, 4, 1, 1}, c.spoil);
        try {
            FullyConnectedAsConvolutionFilter().run(g.graph);
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            // Every refusal names the layer and its original type, and also states the specific
            // problem.
            EXPECT_THAT(e.what(), HasSubstr("layer 'fc' (InnerProduct)"));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

} // namespace
