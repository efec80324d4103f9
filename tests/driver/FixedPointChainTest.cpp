// The fixed-point path's graph rewrites, as the driver chains them, seen on
// the graph right after the filters (before any filler runs).
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>

#include "Compilation.h"
#include "LogCapture.h"
#include "NNGraph.h"
#include "NNGraphIter.h"
#include "NetJsonImporter.h"

namespace {

using namespace QELM;
using ::testing::HasSubstr;

std::string const kNetworks = std::string(QELM_SOURCE_DIR) + "/tests/golden/networks/";

// Runs the compile of a golden network on its own options and hands the
// graph after the filters to `inspect`, by layer name. What the compile does
// after that is not this test's business; a refusal before the filters ran
// is returned.
std::string afterFilters(std::string const& network, std::function<void(std::map<std::string, NNGraphNode*> const&)> inspect,
                         bool& inspected)
{
    LogCapture quiet(Logging::kOff);
    auto net = QELM::netjson::importFile(kNetworks + network);
    Compilation compilation;
    inspected = false;
    compilation.setAfterFiltersHook([&](NNGraph const& graph) {
        std::map<std::string, NNGraphNode*> nodes;
        NNGraphBfsIterator bfs(const_cast<NNGraph&>(graph).root().next());
        bfs.iterate([&](NNGraphNode* n) { nodes[n->graphName()] = n; });
        inspect(nodes);
        inspected = true;
    });
    NPU::Code code;
    try {
        compilation.run(code, net.get());
    } catch (std::runtime_error const& e) {
        if (!inspected)
            return e.what();
    }
    return "";
}

TEST(FixedPointChain, ReLUMergesIntoTheConvolution)
{
    bool inspected = false;
    std::string const refusal = afterFilters("relu_merged_fixed_point.json", [](auto const& nodes) {
        EXPECT_EQ(nodes.count("relu"), 0u);
        NNGraphNode* conv = nodes.at("conv");
        EXPECT_EQ(conv->attr().activationType(), LT_ReLU);
        ASSERT_NE(conv->attr().slopeData(), nullptr);
        EXPECT_EQ(conv->attr().slopeData()->size(), 3u);
        EXPECT_TRUE(conv->next().empty());
    }, inspected);
    EXPECT_TRUE(inspected) << refusal;
}

TEST(FixedPointChain, PaddingMergesIntoTheConvolutionAddingItsAmounts)
{
    bool inspected = false;
    std::string const refusal = afterFilters("pad_merged_fixed_point.json", [](auto const& nodes) {
        EXPECT_EQ(nodes.count("pad"), 0u);
        NNGraphNode* conv = nodes.at("conv");
        ASSERT_EQ(conv->prev().size(), 1u);
        EXPECT_EQ(conv->prev()[0]->graphName(), "input");
        EXPECT_EQ(*conv->attr().getConvolutionParam()->pads, (std::vector<int>{2, 3, 1, 2}));
        EXPECT_EQ(conv->attr().getInputShape(0), (std::vector<int>{1, 2, 4, 4}));
        EXPECT_EQ(conv->attr().getOutputShape(0), (std::vector<int>{1, 3, 7, 5}));
    }, inspected);
    EXPECT_TRUE(inspected) << refusal;
}

// Without the prepared files a PReLU has no slopes: the chain refuses it.
TEST(FixedPointChain, PReLUWithoutADataPathIsRefusedNamingIt)
{
    bool inspected = false;
    std::string const refusal = afterFilters("prelu_fixed_point.json", [](auto const&) {}, inspected);
    EXPECT_FALSE(inspected);
    EXPECT_THAT(refusal, HasSubstr("layer 'prelu' (PReLU)"));
}

} // namespace
