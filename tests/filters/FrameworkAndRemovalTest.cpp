// The filter framework (candidates, logging, chains), the removal filters,
// the quantisation widths and the skipped-list linear filter.
#include <gmock/gmock.h>

#include "GraphTest.h"
#include "NNGraphFilter.h"

namespace graph_test {
namespace {

using ::testing::ElementsAre;

// The framework frames each graph drawing between two lines of exactly fifty dashes, and the
// expected logs below compare against this string exactly.
std::string const kSeparator(50, '-');

// Rebuilds the exact text logged for a candidate: for example, candidateLine("Split", "split", "
// is not handled") gives "\033[1;33mLAYER(Split/split)\033[0m is not handled", with the type and
// name inside the bold yellow escape and the suffix after the reset.
std::string candidateLine(std::string const& type, std::string const& name, std::string const& suffix)
{
    return "\033[1;33mLAYER(" + type + "/" + name + ")\033[0m" + suffix;
}

// Records written by the filter framework itself, graph drawings left out.
std::vector<std::string> frameworkLines(LogCapture const& log)
{
    std::vector<std::string> out;
    for (auto const& r : log.records()) {
        // Records from other loggers, such as the filters' own printouts, are dropped so that only
        // the framework's sequence is compared.
        if (r.name != "NNGraphFilter")
            continue;
        std::string t = r.text;
        // Only one trailing newline is removed, so that a record compares equal to the plain
        // strings in the expectations.
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        // Any record holding "Id(" is taken to be a graph drawing and collapsed to "<drawing>", so
        // the expectations do not depend on how the drawing is laid out.
        if (t.find("Id(") != std::string::npos)
            t = "<drawing>";
        out.push_back(t);
    }
    return out;
}

// Adds nothing to GraphTest; it only gives these tests their own suite name.
class FilterTest : public GraphTest {};

TEST_F(FilterTest, FilterWithoutCandidatesLogsNothingAndLeavesGraph)
{
    input("in", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 4, 8, 8});
    build();
    LogCapture log;
    RemoveUnhandledFilter().run(graph);
    RemoveUnnecessaryFilter().run(graph);
    ConcatScaleFoldingFilter().run(graph);
    SplitBigKernelPoolFilter().run(graph);
    EXPECT_TRUE(log.records().empty());
    EXPECT_THAT(linearNames(), ElementsAre("in", "c"));
}

// A filter that refuses: in its candidate test for "bad", or in doFilter on
// the candidate it is working on.
class RefusingFilter : public NNGraphFilter {
public:
    // Chooses where "bad" is refused: false throws from doFilter, true throws from needsFilter
    // while candidates are being collected.
    bool inTest = false;
    bool needsFilter(NNGraphNode const& node) const override
    {
        if (inTest && node.graphName() == "bad")
            throw std::runtime_error("cannot judge it");
        // Only convolutions are candidates, so "in" never reaches doFilter and "good" is visited
        // before "bad".
        return node.attr().type() == LT_Convolution;
    }
    void doFilter(std::shared_ptr<NNGraph> const&, VectorNodes_t& candidates) override
    {
        for (NNGraphNode* node : candidates) {
            // Marks the node as the one being worked on before anything can throw, so the
            // framework knows which layer to name in the refusal.
            working(node);
            if (node->graphName() == "bad")
                throw std::runtime_error("cannot rewrite it");
        }
    }
    void printDuringFilter(NNGraphNode const&) const override {}
    std::string filterName() const override { return "RefusingFilter"; }
};

TEST_F(FilterTest, RefusalsNameTheLayerBeingFiltered)
{
    input("in", {1, 3, 8, 8});
    conv("good", {"in"}, {1, 4, 8, 8});
    conv("bad", {"good"}, {1, 4, 8, 8});
    build();
    // Keeps the records of both runs out of the test output; only the exceptions are checked.
    LogCapture quiet(Logging::kOff);
    for (bool inTest : {false, true}) {
        RefusingFilter filter;
        filter.inTest = inTest;
        try {
            filter.run(graph);
            ADD_FAILURE() << "no refusal";
        } catch (std::runtime_error const& e) {
            // Both ways of refusing produce the same "layer 'bad' (Convolution): " prefix in front
            // of the original message.
            EXPECT_EQ(std::string(e.what()),
                      std::string("layer 'bad' (Convolution): ") + (inTest ? "cannot judge it" : "cannot rewrite it"));
        }
    }
}

TEST_F(FilterTest, CandidatesAreLoggedInPreOrderThenGraphBeforeAndAfter)
{
    // in -> split -> {a -> drop, b}: pre-order visits split, a, drop, b.
    input("in", {1, 3, 8, 8});
    // Split and Dropout are the only layers here that RemoveUnhandledFilter picks, so the
    // convolutions produce no candidate lines.
    add("split", "Split", {"in"}, {1, 3, 8, 8});
    conv("a", {"split"}, {1, 4, 8, 8});
    add("drop", "Dropout", {"a"}, {1, 4, 8, 8});
    conv("b", {"split"}, {1, 4, 8, 8});
    build();
    LogCapture log;
    RemoveUnhandledFilter().run(graph);
    // The expected log is the two candidate lines in pre-order, followed by a BEFORE drawing and
    // an AFTER drawing, each framed by separators.
    EXPECT_THAT(frameworkLines(log),
                ElementsAre(candidateLine("Split", "split", " is not handled"),
                            candidateLine("Dropout", "drop", " is not handled"), kSeparator,
                            "Graph BEFORE RemoveUnhandledFilter", "<drawing>", kSeparator, kSeparator,
                            "Graph AFTER RemoveUnhandledFilter", "<drawing>", kSeparator));
}

TEST_F(FilterTest, RemovedSplitAndDropoutReconnectConsumers)
{
    input("in", {1, 3, 8, 8});
    add("split", "Split", {"in"}, {1, 3, 8, 8});
    conv("a", {"split"}, {1, 4, 8, 8});
    add("drop", "Dropout", {"a"}, {1, 4, 8, 8});
    add("relu", "ReLU", {"drop"}, {1, 4, 8, 8});
    conv("b", {"split"}, {1, 4, 8, 8});
    add("soft", "Softmax", {"b"}, {1, 4, 8, 8});
    build();
    // The filter removes split, drop and the final soft, relinking each consumer to the producer
    // of the removed node.
    RemoveUnhandledFilter().run(graph);

    EXPECT_THAT(names(node("in")->next()), ElementsAre("a", "b"));
    EXPECT_THAT(names(node("a")->prev()), ElementsAre("in"));
    EXPECT_THAT(names(node("b")->prev()), ElementsAre("in"));
    EXPECT_THAT(names(node("a")->next()), ElementsAre("relu"));
    EXPECT_THAT(names(node("relu")->prev()), ElementsAre("a"));
    // soft ended the network, so b is left with no consumer.
    EXPECT_TRUE(node("b")->next().empty());
    // Removed nodes are unlinked but still owned by the graph.
    EXPECT_TRUE(node("split")->prev().empty() && node("split")->next().empty());
    // Levels follow the new links.
    EXPECT_EQ(node("a")->level(), 2);
    // The levels are in 1, a 2 and relu 3, and the maximum is 3, so the removed nodes no longer
    // count toward the graph's depth.
    EXPECT_EQ(node("relu")->level(), 3);
    EXPECT_EQ(graph->maxLevel(), 3);
}

TEST_F(FilterTest, IslandInputIsRemoved)
{
    input("in", {1, 3, 8, 8});
    input("lonely", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 4, 8, 8});
    build();
    RemoveUnhandledFilter filter;
    // "lonely" is an input that nothing reads, while "in" feeds c.
    EXPECT_TRUE(filter.isIsland(*node("lonely")));
    EXPECT_FALSE(filter.isIsland(*node("in")));
    EXPECT_FALSE(filter.isIsland(*node("c")));  // its producer is a layer, not the root
    filter.run(graph);
    // After the run, the root leads only to "in".
    EXPECT_THAT(names(graph->root().next()), ElementsAre("in"));
}

// Only layers that pass values on unchanged (and a softmax ending the
// network, which the host applies) may be left out; leaving out any other
// unhandled layer would compile a different network.
TEST_F(FilterTest, UnhandledLayersThatComputeAreRefusedNotDropped)
{
    struct Case {
        char const* type;
        bool last;  // the layer ends the network
        bool removed;
    } const cases[] = {
        {"Dropout", false, true}, {"Softmax", true, true}, {"Softmax", false, false},
        {"LRN", false, false},    {"Scale", false, false}, {"BatchNorm", true, false},
    };
    LogCapture quiet(Logging::kOff);
    // Each case rebuilds its network from scratch after restart(), so that no layer carries over
    // from the previous case.
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.last ? " at the end" : " in the middle"));
        restart();
        input("in", {1, 3, 8, 8});
        conv("c", {"in"}, {1, 4, 8, 8});
        // x copies c's shape; when x is not last, d reads it, so x sits in the middle.
        sameShape("x", c.type, {"c"});
        if (!c.last)
            conv("d", {"x"}, {1, 4, 8, 8});
        build();
        if (c.removed) {
            RemoveUnhandledFilter().run(graph);
            EXPECT_THAT(linearNames(), ::testing::Not(::testing::Contains("x")));
        } else {
            // The refusal carries the layer prefix. A BatchNorm is refused even when it ends the
            // network, so ending the network alone is not enough for removal.
            EXPECT_THAT([&] { RemoveUnhandledFilter().run(graph); },
                        ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                            "layer 'x' (" + std::string(c.type) + "): the NPU does not handle this layer")));
        }
    }
}

struct UnnecessaryCase {
    char const* label;
    char const* type;
    bool afterInput;
    Shape in;
    Shape out;
    // tail decides what reads x: a convolution, nothing at all, or a final Concat joining x with a
    // second input.
    char const* tail;  // "conv", "none" or "concat" (a final Concat)
    bool removed;
};

class RemoveUnnecessaryTest : public GraphTest, public ::testing::WithParamInterface<UnnecessaryCase> {};

TEST_P(RemoveUnnecessaryTest, KeepsOrRemovesByShapeAndPosition)
{
    UnnecessaryCase const& c = GetParam();
    input("in", c.in);
    std::string producer = "in";
    // With afterInput, x reads the network input directly; otherwise a convolution of the same
    // shape sits between them.
    if (!c.afterInput) {
        conv("c", {"in"}, c.in);
        producer = "c";
    }
    add("x", c.type, {producer}, c.out);
    std::string const tail = c.tail;
    if (tail == "conv") {
        conv("after", {"x"}, {1, 4, 4, 4});
    } else if (tail == "concat") {
        input("other", c.out);
        concat("cat", {"x", "other"}, c.out);
    }
    build();
    RemoveUnnecessaryFilter().run(graph);
    Names const order = linearNames();
    bool const present = std::find(order.begin(), order.end(), "x") != order.end();
    // A case counts as removed when x is missing from the linear order.
    EXPECT_EQ(!present, c.removed) << c.label;
    // When x is removed, the consumer must read x's producer directly.
    if (c.removed && tail == "conv") {
        EXPECT_THAT(names(node("after")->prev()), ElementsAre(producer));
    }
}

// In these cases, a same-shape Reshape goes unless it follows the input, a shape-changing Reshape
// stays only when a convolution reads it, and a Flatten goes only when its input is 1x1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveUnnecessaryTest,
    ::testing::Values(
        UnnecessaryCase{"same-shape reshape", "Reshape", false, {1, 8, 4, 4}, {1, 8, 4, 4}, "conv", true},
        UnnecessaryCase{"same-shape reshape after input", "Reshape", true, {1, 8, 4, 4}, {1, 8, 4, 4}, "conv",
                        false},
        UnnecessaryCase{"reshaping reshape", "Reshape", false, {1, 8, 4, 4}, {1, 8, 16, 1}, "conv", false},
        UnnecessaryCase{"reshaping reshape at the end", "Reshape", false, {1, 8, 4, 4}, {1, 8, 16, 1}, "none",
                        true},
        UnnecessaryCase{"reshaping reshape into final concat", "Reshape", false, {1, 8, 4, 4}, {1, 8, 16, 1},
                        "concat", true},
        UnnecessaryCase{"flatten 1x1 to matrix", "Flatten", false, {1, 256, 1, 1}, {1, 256}, "conv", true},
        UnnecessaryCase{"flatten of a map", "Flatten", false, {1, 8, 4, 4}, {1, 128}, "conv", false}),
    [](auto const& info) {
        // Builds the test name from the label, with every character that is not a letter or digit
        // turned into an underscore; for example, "same-shape reshape" becomes
        // "same_shape_reshape".
        std::string s = info.param.label;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });

TEST_F(FilterTest, ChainRunsFiltersInOrder)
{
    // The Dropout goes first; only then is the Reshape the last node.
    input("in", {1, 8, 4, 4});
    conv("c", {"in"}, {1, 8, 4, 4});
    add("r", "Reshape", {"c"}, {1, 8, 16, 1});
    add("drop", "Dropout", {"r"}, {1, 8, 16, 1});
    build();
    LogCapture log;
    NNGraphFilterChain chain;
    // The filters run in the order they were added; each add returns the chain, so the calls can
    // be chained.
    chain.add<RemoveUnhandledFilter>().add<RemoveUnnecessaryFilter>();
    chain.run(graph);
    EXPECT_THAT(linearNames(), ElementsAre("in", "c"));
    EXPECT_TRUE(log.contains("Graph AFTER RemoveUnhandledFilter"));
    // The Reshape is logged as unnecessary only because Dropout was removed first, which left it
    // as the last node.
    EXPECT_TRUE(log.contains(candidateLine("Reshape", "r", " will be skipped as unnecessary")));
}

TEST_F(FilterTest, QuantisationWidthsByType)
{
    input("in", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 4, 8, 8});
    pool("p", {"c"}, {1, 4, 4, 4}, {1, 1, 2, 2});
    add("relu", "ReLU", {"p"}, {1, 4, 4, 4});
    add("prelu", "PReLU", {"relu"}, {1, 4, 4, 4});
    add("arg", "ArgMax", {"prelu"}, {1, 1, 4, 4});
    build();
    // Gives each node an array of five widths; the expectations show how many entries each layer
    // type fills in.
    SetupQuantization().run(graph);
    using W = std::array<uint32_t, 5>;
    // Inputs and convolutions fill all five entries, pooling, ReLU and PReLU fill two, and ArgMax
    // fills one.
    EXPECT_EQ(node("in")->attr().quantizationWidths(), (W{8, 8, 8, 16, 8}));
    EXPECT_EQ(node("c")->attr().quantizationWidths(), (W{8, 8, 8, 16, 8}));
    EXPECT_EQ(node("p")->attr().quantizationWidths(), (W{8, 8, 0, 0, 0}));
    EXPECT_EQ(node("relu")->attr().quantizationWidths(), (W{8, 8, 0, 0, 0}));
    EXPECT_EQ(node("prelu")->attr().quantizationWidths(), (W{8, 8, 0, 0, 0}));
    EXPECT_EQ(node("arg")->attr().quantizationWidths(), (W{8, 0, 0, 0, 0}));
}

TEST_F(FilterTest, SkippedListFilterDropsSoftmaxAndDropoutFromTheOrderOnly)
{
    input("in", {1, 3, 8, 8});
    conv("c", {"in"}, {1, 4, 8, 8});
    add("drop", "Dropout", {"c"}, {1, 4, 8, 8});
    add("soft", "Softmax", {"drop"}, {1, 4, 8, 8});
    conv("d", {"soft"}, {1, 4, 8, 8});
    build();
    LogCapture log;
    // SkippedListFilter works on the linear order: drop and soft are left out of it.
    auto order = NNLinearFilterChain().add<SkippedListFilter>().run(graph);
    EXPECT_THAT(names(*order), ElementsAre("in", "c", "d"));
    // The two skipped layers are logged by number rather than by name, and the misspelling
    // "linerization" is part of the expected text.
    EXPECT_THAT(log.lines(), ElementsAre("\033[1;33mLAYER(19)\033[0m will be skipped during linerization",
                                         "\033[1;33mLAYER(50)\033[0m will be skipped during linerization"));
    // The graph itself is unchanged: d still reads soft.
    EXPECT_THAT(names(node("d")->prev()), ElementsAre("soft"));
}

} // namespace
} // namespace graph_test
