// A layer the codegen cannot translate stops the walk: later nodes are not
// translated and run reports a failure instead of calling the backend.
#include <string>

#include <gtest/gtest.h>

#include "CgTestGraph.h"
#include "Compilation.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"

namespace {

// The network as importer JSON text: an input, a convolution, an LRN layer and a second
// convolution chained in that order, so the LRN sits between one convolution that is translated
// and one that must never be reached.
std::string const kNetwork = R"({
  "format": "qelm-network", "version": 1,
  "options": {"framework": "qtensorflow", "soc": 1, "inputKind": 1, "quantType": 2, "quantMode": 3,
              "bitWidth": 8, "shapeLayout": 1, "kernelLayout": 0},
  "layers": [
    {"name": "input", "type": "Input", "outputs": ["input"], "shapes": {"input": [1, 4, 4, 2]},
     "quant": {"output": {"scales": [0.05], "zeroPoints": [0]}}},
    {"name": "before", "type": "Convolution", "inputs": ["input"], "outputs": ["before"], "opName": "Conv2D",
     "padType": "SAME", "strides": [1, 1, 1, 1],
     "weights": {"shape": [2, 2, 1, 1], "dtype": "uint8", "data": [1, 2, 3, 4]},
     "bias": {"dtype": "int32", "data": [0, 0]},
     "quant": {"input": {"scales": [0.05], "zeroPoints": [0]}, "weight": {"scales": [0.02], "zeroPoints": [128]},
               "bias": {"scales": [0.001], "zeroPoints": [0]}, "output": {"scales": [0.05], "zeroPoints": [0]}}},
    {"name": "norm", "type": "LRN", "inputs": ["before"], "outputs": ["norm"],
     "quant": {"input": {"scales": [0.05], "zeroPoints": [0]}, "output": {"scales": [0.05], "zeroPoints": [0]}}},
    {"name": "after", "type": "Convolution", "inputs": ["norm"], "outputs": ["after"], "opName": "Conv2D",
     "padType": "SAME", "strides": [1, 1, 1, 1],
     "weights": {"shape": [2, 2, 1, 1], "dtype": "uint8", "data": [1, 2, 3, 4]},
     "bias": {"dtype": "int32", "data": [0, 0]},
     "quant": {"input": {"scales": [0.05], "zeroPoints": [0]}, "weight": {"scales": [0.02], "zeroPoints": [128]},
               "bias": {"scales": [0.001], "zeroPoints": [0]}, "output": {"scales": [0.05], "zeroPoints": [0]}}}
  ]
})";

// Runs the whole compilation on that network and checks that the stop shows up in the log, in the
// return value and in an empty listing.
TEST(RunFailureTest, UntranslatableLayerStopsTheWalkAndRunFails)
{
    auto network = QELM::netjson::importText(kNetwork, "lrn", ".");
    QELM::Compilation compilation;
    NPU::Code code;
    int result = 0;
    std::size_t convolutionsTranslated = 0;
    {
        // The capture only lasts for this block, so every check on the log records stays inside it
        // and the checks after it see only result and code.
        LogCapture log(1);
        result = compilation.run(code, network.get());
        // With soc 1 and input kind 1 from the network options, each translated convolution
        // without a fused activation logs this exact line, so counting the matches counts the
        // convolutions that reached the codegen object; the bool adds 0 or 1.
        for (auto const& r : log.records())
            convolutionsTranslated += r.text == "FusedActivationNone: ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE\n";
        // The first line comes from the dispatch refusing the LRN layer, the second from the
        // compilation giving up on the whole object.
        EXPECT_TRUE(log.contains("ERROR: fail to add graph node to NNGraphCgObject because of non-supported operations"));
        EXPECT_TRUE(log.contains("ERROR(4): fail to generate NNGraphCgObject"));
    }
    // Any nonzero result counts as failure here; the exact code is not pinned.
    EXPECT_NE(result, 0);
    // "before" was translated, "after" never reached the codegen object.
    EXPECT_EQ(convolutionsTranslated, 1u);
    // An empty listing shows the backend was never asked to emit code for the partly translated
    // object.
    EXPECT_TRUE(code.listing.empty());
}

} // namespace
