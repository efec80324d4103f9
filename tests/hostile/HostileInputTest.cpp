// Networks a loader can hand over that once reached a fatal assertion: each
// now compiles to what it computes or is refused with a std::runtime_error
// naming the layer, through the library directly.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileBudget.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "ReferenceExecutor.h"

using namespace test_support;
using ::testing::HasSubstr;

namespace {

json layer(std::string const& name, std::string const& type, json inputs, json outputs = nullptr)
{
    return {{"name", name}, {"type", type}, {"inputs", std::move(inputs)},
            {"outputs", outputs.is_null() ? json{name} : std::move(outputs)}};
}

json concat(std::string const& name, json inputs)
{
    json l = layer(name, "Concat", std::move(inputs));
    l["quant"] = {{"output", quant(0.0078125, 128)}};
    return l;
}

// A 1x1 convolution of the [1,4,4,3] input into 2 channels, weights from `base`.
json conv(std::string const& name, std::string const& input, int base)
{
    json weights = json::array();
    for (int k = 0; k < 6; ++k)
        weights.push_back(base + 7 * k);
    json c = convolutionLayer(name, input, "SAME", {2, 3, 1, 1}, weights,
                              {{"input", quant(0.0078125, 128)}, {"weight", quant(0.01, 128)},
                               {"output", quant(0.0078125, 128)}});
    c["strides"] = {1, 1, 1, 1};
    return c;
}

json network(std::vector<json> layers)
{
    layers.insert(layers.begin(), inputLayer("in", {1, 4, 4, 3}, quant(0.0078125, 128)));
    return networkDocument(quantisedOptions(), json(layers));
}

struct Compiled {
    std::shared_ptr<QELM::NNNetwork> network;
    QELM::Compilation compilation;
};

std::unique_ptr<Compiled> compile(json const& doc)
{
    LogCapture quiet(Logging::kOff);
    auto c = std::make_unique<Compiled>();
    c->network = qelm::netjson::importText(doc.dump(), "net.json", ".");
    NPU::Code code;
    int const rc = c->compilation.run(code, c->network.get());
    if (rc != QELM::Compilation::kSuccess)
        throw std::runtime_error("compilation returned " + std::to_string(rc));
    return c;
}

std::vector<uint8_t> runOnce(Compiled const& c)
{
    QELM::Reference::Executor executor(*c.compilation.cgObject());
    QELM::Reference::Tensor in;
    in.shape = NN::Feature::Shape(1, 3, 4, 4);
    for (int i = 0; i < 48; ++i)
        in.values.push_back(static_cast<uint8_t>(i * 37 % 256));
    auto out = executor.run({in});
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::vector<uint8_t>{} : out[0].values;
}

// A concatenation read only by a layer the filters remove, feeding another
// concatenation, once read a buffer it does not have; it is the flat
// concatenation of the three convolutions.
TEST(HostileInput, ConcatenationBehindARemovedLayerIsNested)
{
    auto const flat = compile(network({conv("a", "in", 60), conv("b", "in", 120), conv("e", "in", 180),
                                       concat("c2", {"a", "b", "e"})}));
    std::vector<uint8_t> const expected = runOnce(*flat);
    for (char const* removed : {"Dropout", "Flatten"}) {
        SCOPED_TRACE(removed);
        auto const nested = compile(network({conv("a", "in", 60), conv("b", "in", 120), concat("c1", {"a", "b"}),
                                             layer("d", removed, {"c1"}), conv("e", "in", 180),
                                             concat("c2", {"d", "e"})}));
        EXPECT_EQ(runOnce(*nested), expected);
    }
}

// Inputs of a concatenation in another quantisation than its output are
// requantised also when a Dropout stands between producer and concatenation;
// without an output quantisation to bring them to, inputs of different
// scales are refused naming the concatenation (one buffer holds one scale).
TEST(HostileInput, ConcatenationInputsOfOtherScalesAreRequantisedOrRefused)
{
    json coarse = conv("b", "in", 120);
    coarse["quant"]["output"] = quant(0.03125, 100);
    json const dropout = layer("d", "Dropout", {"b"});

    auto const direct = compile(network({conv("a", "in", 60), coarse, concat("c", {"a", "b"})}));
    std::vector<uint8_t> const expected = runOnce(*direct);
    auto const throughDropout = compile(network({conv("a", "in", 60), coarse, dropout, concat("c", {"a", "d"})}));
    EXPECT_EQ(runOnce(*throughDropout), expected);

    json unquantised = concat("c", {"a", "b"});
    unquantised.erase("quant");
    json unquantisedBehindDropout = concat("c", {"a", "d"});
    unquantisedBehindDropout.erase("quant");
    struct Case {
        char const* what;
        json doc;
    } const cases[] = {
        {"direct inputs", network({conv("a", "in", 60), coarse, unquantised})},
        {"an input through a Dropout", network({conv("a", "in", 60), coarse, dropout, unquantisedBehindDropout})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            compile(c.doc);
            ADD_FAILURE() << "compiled";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("concatenation 'c' has no output quantisation"));
            EXPECT_THAT(e.what(), HasSubstr("scale 0.03125 zero point 100"));
        }
    }

    // Inputs that agree need no output quantisation of their own.
    json agreeing = concat("c", {"a", "e"});
    agreeing.erase("quant");
    auto const same = compile(network({conv("a", "in", 60), conv("e", "in", 120), agreeing}));
    EXPECT_EQ(runOnce(*same).size(), 4u * 4 * 4);
}

// Layers the quantised path gives no buffer to, read by others.
TEST(HostileInput, ReadersOfLayersWithoutABufferAreRefusedNamingThem)
{
    json split = layer("s", "Split", {"in"}, {"s1", "s2"});
    split["shapes"] = {{"s1", {1, 4, 4, 3}}, {"s2", {1, 4, 4, 3}}};
    json const doc = network({split, conv("a", "s1", 60), conv("b", "s2", 120), concat("c", {"a", "b"})});
    try {
        compile(doc);
        ADD_FAILURE() << "compiled";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("layer 's' (Split) produces no buffer"));
    }
}

// Small files whose kernels grow with the square of the channel count (a
// ReLU's identity kernel, a depthwise kernel over the full input depth)
// compile holding only the diagonal: what is charged grows linearly.
TEST(HostileInput, QuadraticKernelsAreHeldAsTheirDiagonal)
{
    json relu = layer("relu", "ReLU", {"in"});
    relu["quant"] = {{"input", quant(0.0078125, 128)}, {"output", quant(0.0078125, 128)}};
    json const wideRelu = networkDocument(
        quantisedOptions(), json::array({inputLayer("in", {1, 1, 1, 65536}, quant(0.0078125, 128)), relu}));

    int const channels = 4096;
    json weights = json::array();
    for (int k = 0; k < channels * 9; ++k)
        weights.push_back(100 + k % 50);
    json depthwise = convolutionLayer("dw", "in", "SAME", {1, channels, 3, 3}, weights,
                                      {{"input", quant(0.0078125, 128)}, {"weight", quant(0.01, 128)},
                                       {"output", quant(0.0078125, 128)}});
    depthwise["opName"] = "DepthwiseConv2dNative";
    depthwise["strides"] = {1, 1, 1, 1};
    json const wideDepthwise = networkDocument(
        quantisedOptions(), json::array({inputLayer("in", {1, 4, 4, channels}, quant(0.0078125, 128)), depthwise}));

    struct Case {
        char const* what;
        json network;
        uint64_t channels, taps;
        int fill;
    } const cases[] = {
        {"a ReLU over 65,536 channels (a 4 GiB identity kernel held densely)", wideRelu, 65536, 1, 0},
        {"a depthwise convolution over 4,096 channels (151 MB held densely)", wideDepthwise, 4096, 9, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture quiet(Logging::kOff);
        auto network = qelm::netjson::importText(c.network.dump(), "net.json", ".");
        QELM::Compilation compilation;
        NPU::Code code;
        ASSERT_EQ(compilation.run(code, network.get()), QELM::Compilation::kSuccess);
        // The diagonal, and a few bytes per channel of biases, slopes and shifts.
        EXPECT_LE(QELM::CompileBudget::lastCompile().spent, c.channels * (c.taps + 16));
        json const kernel = json::parse(code.listing)["ops"].back()["param"]["kernel"];
        EXPECT_EQ(kernel["count"], c.channels * c.channels * c.taps);
        EXPECT_EQ(kernel["diagonal"], json({{"fill", c.fill}, {"count", c.channels * c.taps}}));
    }
}

// What the compiler makes itself is charged before it is allocated; past the
// cap it is refused naming the layer and the cap, and nothing is counted.
TEST(HostileInput, ChargesPastTheMemoryCapAreRefusedBeforeTheAllocation)
{
    QELM::CompileBudget::Scope scope(1000);
    QELM::CompileBudget::charge(400, 2, "a", "the kernel");
    EXPECT_EQ(QELM::CompileBudget::spent(), 800u);
    for (uint64_t count : {uint64_t(101), uint64_t(1) << 63}) {
        SCOPED_TRACE(count);
        try {
            QELM::CompileBudget::charge(count, 2, "wide", "the widened depthwise kernel");
            ADD_FAILURE() << "charged";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("layer 'wide': the widened depthwise kernel of " + std::to_string(count) +
                                            " values would take the compile past its memory cap of 1000 bytes"));
        }
        EXPECT_EQ(QELM::CompileBudget::spent(), 800u);
    }
}

// A window far larger than its image (a fuzzed TFLite file had 11266 x 31234
// over 7 x 7) once made the executor walk every padded position: it walks
// only the image now, and every output is the maximum of its whole channel.
TEST(HostileInput, AWindowFarLargerThanTheImageRunsOverTheImageOnly)
{
    json pool = layer("pool", "Pooling", {"in"});
    pool["poolType"] = "MaxPool";
    pool["padType"] = "SAME";
    pool["kernel"] = {1, 11266, 31234, 1};
    pool["strides"] = {1, 2, 2, 1};
    pool["quant"] = {{"input", quant(0.0078125, 128)}, {"output", quant(0.0078125, 128)}};
    auto const compiled = compile(network({pool}));
    std::vector<uint8_t> const out = runOnce(*compiled);
    ASSERT_EQ(out.size(), 3u * 2 * 2);
    // The input of runOnce: value i * 37 % 256 at N,C,H,W index i.
    for (int c = 0; c < 3; ++c) {
        uint8_t best = 0;
        for (int i = c * 16; i < c * 16 + 16; ++i)
            best = std::max<uint8_t>(best, static_cast<uint8_t>(i * 37 % 256));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(out[std::size_t(c) * 4 + k], best) << "channel " << c;
    }
}

} // namespace
