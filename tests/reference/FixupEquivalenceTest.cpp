// The fixed-point path's concatenation fix-ups change the graph, never what
// it computes: a compile with a dummy convolution (SOC1) or an evened
// concatenation (SOC1) must give, value for value, what the same network
// compiled without them (SOC3, SOC0) gives, run by the executor.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "ReferenceExecutor.h"

namespace {

struct Executed {
    std::vector<std::string> ops;         // operation names in order
    std::map<std::string, uint32_t> kernelOutputs;  // convolution name -> kernel output channels
    std::vector<uint8_t> output;
};

Executed compileAndRun(std::string const& network, unsigned int soc)
{
    LogCapture quiet(Logging::kOff);
    QELM::CompileOptions::GetInstance().reset();
    auto net = QELM::netjson::importFile(std::string(QELM_SOURCE_DIR) + "/tests/golden/networks/" + network);
    QELM::CompileOptions::GetInstance().socType = soc;
    QELM::Compilation compilation;
    NPU::Code code;
    if (compilation.run(code, net.get()) != QELM::Compilation::kSuccess)
        throw std::runtime_error(network + " did not compile on SOC " + std::to_string(soc));
    QELM::Reference::Executor executor(*compilation.cgObject(), QELM::Reference::Arithmetic::FixedPoint8);
    QELM::Reference::Tensor in{executor.inputShape(0), {}};
    auto const& s = in.shape;
    for (uint32_t k = 0; k < s.s0 * s.s1 * s.s2 * s.s3; ++k)
        in.values.push_back(static_cast<uint8_t>(static_cast<int8_t>(int(k * 37 % 61) - 30)));
    Executed r;
    r.output = executor.run({in}).at(0).values;
    compilation.cgObject()->iter([&r](NPU::Graph::Op::Node const& op) {
        r.ops.push_back(op.name());
        if (auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&op.param()); conv && conv->kernel)
            r.kernelOutputs[op.name()] = conv->kernel->shape().o;
    });
    return r;
}

bool has(std::vector<std::string> const& names, std::string const& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(FixupEquivalence, DummyConvolutionAndEveningComputeWhatTheGraphWithoutThemComputes)
{
    struct Case {
        char const* network;
        unsigned int with, without;  // SOCs with and without the fix-up
        char const* shows;           // an operation only the fixed-up graph has, or ""
        char const* grown;           // a convolution whose output the fix-up widens, or ""
    } const cases[] = {
        // A 7-channel concatenation into a depthwise convolution: SOC3 adds no dummy.
        {"dummy_conv_grouped_soc1.json", 1, 3, "dummyConv_dw", ""},
        // 3 + 4 channels into a convolution: SOC0 does not even them.
        {"concat_evened_soc1.json", 1, 0, "", "a"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.network);
        Executed const fixed = compileAndRun(c.network, c.with);
        Executed const plain = compileAndRun(c.network, c.without);
        if (*c.shows) {
            EXPECT_TRUE(has(fixed.ops, c.shows));
            EXPECT_FALSE(has(plain.ops, c.shows));
        }
        if (*c.grown) {
            EXPECT_EQ(fixed.kernelOutputs.at(c.grown), plain.kernelOutputs.at(c.grown) + 1);
        }
        ASSERT_FALSE(fixed.output.empty());
        EXPECT_EQ(fixed.output, plain.output);
    }
}

} // namespace
