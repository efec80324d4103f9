// The library's validation, through the JSON importer that calls it and
// through Compilation::run: networks it refuses name the layer and the
// problem; networks it used to refuse, or compiled wrongly, now compile.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "Validation.h"
#include "nnmodel/LayerAttrs.h"

using namespace test_support;
using ::testing::HasSubstr;

namespace {

using Mutation = std::function<void(json&)>;

// Resets the CompileOptions singleton before each import, so options one case leaves behind (such
// as the inputKind set in the concatenation test) do not carry into the next import.
std::shared_ptr<QELM::NNNetwork> import(json const& net)
{
    QELM::CompileOptions::GetInstance().reset();
    return QELM::netjson::importText(net.dump(), "net.json", ".", {});
}

// The output blob takes the layer's name; dims pass through unchanged, so a -1 reaches the
// importer as written.
json reshapeLayer(std::string const& name, std::string const& input, json dims)
{
    return {{"name", name}, {"type", "Reshape"}, {"inputs", {input}}, {"outputs", {name}}, {"dims", std::move(dims)}};
}

// Input [1, 192] (N,C,H,W file) -> reshape [1, 3, 8, 8] -> 1x1 convolution, 2 channels.
json reshapeThenConvolution(json dims)
{
    // With shapeLayout 0 the reshape to [1, 3, 8, 8] is accepted, since 192 = 3 * 8 * 8 values are
    // not moved between channels and pixels, unlike the N,H,W,C reshape case in kRefused.
    json options = quantisedOptions();
    options["shapeLayout"] = 0;
    // Weights are 2 outputs by 3 inputs by 1x1, hence 2 * 3 = 6 counting values; the input
    // quantisation matches the input layer's.
    json conv = convolutionLayer("conv", "reshape", "VALID", {2, 3, 1, 1}, countingValues(6),
                                 {{"input", quant(0.05, 3)}, {"weight", quant(0.02, 128)}, {"output", quant(0.1, 7)}});
    // Stride 1 in every dimension with a 1x1 VALID kernel keeps the 8x8 extent, which the accepted
    // case checks as [1, 2, 8, 8].
    conv["strides"] = {1, 1, 1, 1};
    return networkDocument(options, {inputLayer("input", {1, 192}, quant(0.05, 3)),
                                     reshapeLayer("reshape", "input", std::move(dims)), conv});
}

// One refused case: a label for the trace, a fault applied to tinyNetwork(), the layer the message
// must name, and substrings it must contain.
struct Refused {
    char const* what;
    Mutation mutate;
    char const* layer;  // "" for a problem of the options
    std::vector<char const* > words;
};

// Each case is tinyNetwork() (input [1,8,8,3] -> conv1 3x3 SAME, 4 -> pool1
// 2x2/2 -> conv2 3x3 VALID, 8: [1,2,2,8]) with one fault.
std::vector<Refused> const kRefused = {
    {"element-wise operands of different extents",
     [](json& n) {
         // The message is expected to give both shapes as N,C,H,W ([1, 3, 8, 8] and [1, 3, 4, 4])
         // even though the layers declare N,H,W,C.
         n["layers"].push_back(inputLayer("small", {1, 4, 4, 3}, quant(0.0078125, 128)));
         n["layers"].push_back({{"name", "add"}, {"type", "Eltwise"}, {"operation", "Add"},
                                {"inputs", {"input", "small"}}, {"outputs", {"add"}}});
     },
     "add", {"[1, 3, 8, 8]", "[1, 3, 4, 4]", "differ"}},
    {"a pooling window across channels",
     [](json& n) { layerNamed(n, "pool1")["kernel"] = {1, 2, 2, 2}; },
     "pool1", {"channels"}},
    {"a kernel reading more input channels than its input has",
     [](json& n) {
         // 8 * 5 * 3 * 3 = 360 values for a kernel reading 5 channels, while conv1 writes only 4.
         layerNamed(n, "conv2")["weights"] = {{"shape", {8, 5, 3, 3}}, {"data", countingValues(360)}};
     },
     "conv2", {"reads 5 input channels", "has 4"}},
    {"a grouped kernel that does not fit its groups",
     [](json& n) {
         // Turns conv2 into a grouped convolution: 1 * 6 * 3 * 3 = 54 values, 6 groups against
         // conv1's 4 output channels.
         json& conv = layerNamed(n, "conv2");
         conv["opName"] = "DepthwiseConv2dNative";
         conv["weights"] = {{"shape", {1, 6, 3, 3}}, {"data", countingValues(54)}};
     },
     "conv2", {"6 group(s) do not divide 4 input"}},
    {"a reshape to another element count",
     [](json& n) { n["layers"].push_back(reshapeLayer("flat", "conv2", {1, 31})); },
     "flat", {"32 values", "31"}},
    {"a reshape of N,H,W,C data that moves values between channels and pixels",
     [](json& n) { n["layers"].push_back(reshapeLayer("flat", "conv2", {1, 32})); },
     "flat", {"reorders values between channels and pixels"}},
    {"a pooling whose output is quantised unlike its input",
     [](json& n) { layerNamed(n, "pool1")["quant"]["output"] = quant(0.1, 7); },
     "pool1", {"cannot requantise", "scale 0.05, zero point 0", "scale 0.1, zero point 7"}},
    {"a padding layer whose output is quantised unlike its input",
     [](json& n) {
         // The input quantisation matches pool1's output, so the only fault is the differing
         // output scale and zero point.
         n["layers"].push_back({{"name", "pad"}, {"type", "AsymmetricPad"}, {"inputs", {"pool1"}},
                                {"outputs", {"pad"}}, {"pads", {1, 0, 0, 1}},
                                {"quant", {{"input", quant(0.05, 0)}, {"output", quant(0.1, 7)}}}});
     },
     "pad", {"a padding layer cannot requantise", "scale 0.05, zero point 0", "scale 0.1, zero point 7"}},
    {"a requantisation multiplier whose slope rounds to 0",
     [](json& n) { layerNamed(n, "conv2")["quant"]["output"] = quant(1e6, 0); },
     "conv2", {"slope of 0", "output scale 1e+06"}},
    {"a zero point above 255",
     [](json& n) { layerNamed(n, "conv1")["quant"]["output"] = quant(0.05, 300); },
     "conv1", {"output zero point 300", "0..255"}},
    {"a zero point of -1 stored as its two's complement",
     [](json& n) { layerNamed(n, "conv1")["quant"]["input"] = quant(0.0078125, 4294967295u); },
     "conv1", {"input zero point -1"}},
    {"an intermediate output naming no layer",
     [](json& n) { n["options"]["intermediateOutput"] = "conv9"; },
     "", {"intermediateOutput", "'conv9'", "no layer"}},
    {"a chip kind that does not exist",
     [](json& n) { n["options"]["soc"] = 4; },
     "", {"soc is 4", "0 to 3"}},
    {"a data bit width of 4",
     [](json& n) { n["options"]["bitWidth"] = 4; },
     "", {"bitWidth is 4", "8 or 16"}},
    {"a data bit width that would make every weight 512 MiB",
     [](json& n) { n["options"]["bitWidth"] = 4294967295u; },
     "", {"bitWidth is 4294967295"}},
};

// Each case starts from a fresh tinyNetwork(), so one mutation never leaks into another.
TEST(Validation, RefusesEachFaultNamingTheLayer)
{
    LogCapture quiet(Logging::kOff);
    for (Refused const& c : kRefused) {
        // Labels any failure inside this iteration with the case description.
        SCOPED_TRACE(c.what);
        json net = tinyNetwork();
        c.mutate(net);
        try {
            import(net);
            // Reached only when import returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (QELM::netjson::ImportError const& e) {
            std::string const what = e.what();
            // An empty layer string marks an options problem, which names no layer, so only the
            // words are checked.
            if (*c.layer) {
                EXPECT_THAT(what, HasSubstr("layer '" + std::string(c.layer) + "'"));
            }
            for (char const* word : c.words)
                EXPECT_THAT(what, HasSubstr(word));
        }
    }
}

// A loader calling the library directly gets every problem, one line each.
TEST(Validation, ReportsEveryProblemOfANetworkAtOnce)
{
    LogCapture quiet(Logging::kOff);
    json net = tinyNetwork();
    // Faults the importer cannot see: the validation runs inside it.
    auto network = import(net);
    // Edits made after import bypass the validation the importer runs, which is how several faults
    // are present at once.
    auto& pool = static_cast<QELM::PoolAttr&>(*network->layerMap().at("pool1")->getAttr());
    pool.kernel = {1, 2, 2, 2};
    auto& conv = static_cast<QELM::ConvAttr&>(*network->layerMap().at("conv1")->getAttr());
    // One past the 0..255 range.
    conv.outputZeroPoints = {256};
    // The message reports 7x8 from these pads against the 8x8 the shape map already holds.
    conv.pads = {0, 1, 1, 1};
    // Collects every problem as a string instead of throwing at the first.
    std::vector<std::string> const problems = QELM::validationProblems(*network);
    // The order is fixed: conv1's pad problem, then its zero point, then pool1.
    ASSERT_EQ(problems.size(), 3u) << testing::PrintToString(problems);
    EXPECT_THAT(problems[0], HasSubstr("layer 'conv1' (Convolution): output extents 8x8 disagree with pads [0, 1, 1, 1], which give 7x8"));
    EXPECT_THAT(problems[1], HasSubstr("layer 'conv1' (Convolution): output zero point 256"));
    EXPECT_THAT(problems[2], HasSubstr("layer 'pool1' (Pooling)"));
    try {
        // validate throws ValidationError carrying the same list; what() joins it under one
        // header, one indented line per problem.
        QELM::validate(*network);
        ADD_FAILURE() << "validate accepted it";
    } catch (QELM::ValidationError const& e) {
        EXPECT_EQ(e.problems(), problems);
        EXPECT_EQ(std::string(e.what()), "the network cannot be compiled:\n  " + problems[0] + "\n  " + problems[1] +
                                             "\n  " + problems[2]);
    }
    // Compilation::run validates before it builds a graph.
    NPU::Code code;
    QELM::Compilation compilation;
    // run validates first and throws, so no graph is left behind.
    EXPECT_THROW(compilation.run(code, network.get()), QELM::ValidationError);
    EXPECT_FALSE(compilation.graph());
}

// Concatenations a loader may hand over that the JSON importer never lets
// through: one reading a blob twice (a TFLite CONCATENATION may), and on the
// quantised path a blob written into two concatenations.
TEST(Validation, ConcatenationInputsMustBeBlobsOfTheirOwn)
{
    LogCapture quiet(Logging::kOff);
    json net = tinyNetwork();
    // A valid concatenation of conv1 and input, which the importer accepts; it is corrupted below.
    net["layers"].push_back({{"name", "cat1"}, {"type", "Concat"}, {"inputs", {"conv1", "input"}},
                             {"outputs", {"cat1"}}, {"quant", {{"output", quant(0.05, 0)}}}});
    auto network = import(net);
    auto const concat = network->layerMap().at("cat1");
    // getInputs() returns a reference, so this rewrites the imported layer in place.
    concat->getInputs() = {"conv1", "conv1"};
    std::vector<std::string> problems = QELM::validationProblems(*network);
    ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
    EXPECT_THAT(problems[0], HasSubstr("layer 'cat1' (Concat): reads blob 'conv1' more than once"));

    // A second concatenation of conv2: refused on the quantised path only,
    // since the fixed-point path gives each concatenation its own copy.
    concat->getInputs() = {"conv1", "input"};
    // Built directly rather than through JSON, reading the same conv1 blob as cat1.
    auto second = std::make_shared<QELM::NNLayer>("cat2", "Concat", std::vector<std::string>{"conv1", "input"},
                                                  std::vector<std::string>{"cat2"},
                                                  std::make_shared<QELM::ConcatAttr>());
    network->addLayer(second);
    problems = QELM::validationProblems(*network);
    ASSERT_FALSE(problems.empty());
    EXPECT_THAT(problems[0], HasSubstr("layer 'cat2' (Concat): blob 'conv1' also feeds concatenation 'cat1'"));
    // Changes the shared singleton; the next import() resets it.
    QELM::CompileOptions::GetInstance().inputKind = 0;
    for (auto const& p : QELM::validationProblems(*network))
        EXPECT_THAT(p, ::testing::Not(HasSubstr("also feeds")));

    // Every blob a layer writes is its one buffer: two of them read by one
    // concatenation are one blob read twice, on every path.
    network->layerMap().at("conv1")->getOutputs().push_back("conv1b");
    // conv1b is a second output of conv1, so both names refer to one buffer.
    concat->getInputs() = {"conv1", "conv1b"};
    EXPECT_THAT(QELM::validationProblems(*network),
                ::testing::Contains(HasSubstr("layer 'cat1' (Concat): reads blob 'conv1b' (layer 'conv1' writes it "
                                              "and 'conv1' into one buffer) more than once")));
}

// An accepted case: a network builder and a check run on the imported network before it is
// compiled.
struct Accepted {
    char const* what;
    std::function<json()> network;
    std::function<void(QELM::NNNetwork&)> check;
};

// dynamic_cast to a reference throws std::bad_cast when the layer's attribute is of another type,
// and at() throws on an unknown name.
template <typename Attr>
Attr& attrOf(QELM::NNNetwork& net, std::string const& name)
{
    return dynamic_cast<Attr&>(*net.layerMap().at(name)->getAttr());
}

std::vector<int> const kNoPads = {0, 0, 0, 0};

// Networks that were refused or compiled with pads or shapes that disagree.
std::vector<Accepted> const kAccepted = {
    {"a 1x1 SAME convolution of stride 2 pads by 0, not -1",
     [] {
         // A 1x1 kernel of stride 2 under SAME gives ceil(8 / 2) = 4, and the padding needed, (4 -
         // 1) * 2 + 1 - 8, is negative, so it must clamp to 0.
         json n = tinyNetwork();
         json& conv1 = layerNamed(n, "conv1");
         conv1["weights"] = {{"shape", {4, 3, 1, 1}}, {"data", countingValues(12)}};
         conv1["strides"] = {1, 2, 2, 1};
         // After pool1 halves 4x4 to 2x2, a 3x3 VALID conv2 would have no output, so it is
         // switched to SAME.
         layerNamed(n, "conv2")["padType"] = "SAME";
         return n;
     },
     [](QELM::NNNetwork& net) {
         EXPECT_EQ(attrOf<QELM::ConvAttr>(net, "conv1").pads, kNoPads);
         EXPECT_EQ(net.layerMap().at("conv1")->getShapeMap().at("conv1"), std::vector<int>({1, 4, 4, 4}));
     }},
    {"a 1x1 SAME pooling of stride 5 pads by 0, not -1",
     [] {
         json n = tinyNetwork();
         json& pool = layerNamed(n, "pool1");
         // A 1x1 window of stride 5 under SAME gives ceil(8 / 5) = 2, so pool1 becomes [1, 2, 2,
         // 4]; the padding needed is below zero and must become 0.
         pool["kernel"] = {1, 1, 1, 1};
         pool["strides"] = {1, 5, 5, 1};
         pool["padType"] = "SAME";
         // A 2x2 input is too small for a 3x3 VALID conv2.
         layerNamed(n, "conv2")["padType"] = "SAME";
         return n;
     },
     [](QELM::NNNetwork& net) {
         EXPECT_EQ(attrOf<QELM::PoolAttr>(net, "pool1").pads, kNoPads);
         EXPECT_EQ(net.layerMap().at("pool1")->getShapeMap().at("pool1"), std::vector<int>({1, 2, 2, 4}));
     }},
    {"explicit convolution pads widen the output as they widen the input",
     [] {
         json n = tinyNetwork();
         // With explicit pads the derived output shape must include them; the check expects 8x8
         // with conv1's 4 channels.
         layerNamed(n, "conv1")["padType"] = "EXPLICIT";
         layerNamed(n, "conv1")["pads"] = {1, 1, 2, 0};
         return n;
     },
     [](QELM::NNNetwork& net) {
         EXPECT_EQ(net.layerMap().at("conv1")->getShapeMap().at("conv1"), std::vector<int>({1, 8, 8, 4}));
     }},
    {"a reshape from [1, 192] to [1, 3, 8, 8] before a convolution",
     [] { return reshapeThenConvolution({1, 3, 8, 8}); },
     [](QELM::NNNetwork& net) {
         EXPECT_EQ(net.layerMap().at("conv")->getShapeMap().at("conv"), std::vector<int>({1, 2, 8, 8}));
     }},
    {"a reshape dimension of -1 is resolved before the graph carries it",
     [] { return reshapeThenConvolution({1, -1, 8, 8}); },
     [](QELM::NNNetwork& net) {
         // The -1 resolves to 192 / (1 * 8 * 8) = 3 in the stored attribute, not only in the shape
         // map.
         EXPECT_EQ(attrOf<QELM::ReshapeAttr>(net, "reshape").dims, std::vector<int>({1, 3, 8, 8}));
     }},
};

TEST(Validation, NetworksOnceRefusedOrMispaddedCompile)
{
    LogCapture quiet(Logging::kOff);
    for (Accepted const& c : kAccepted) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<QELM::NNNetwork> net;
        // A refused import is recorded and the case skipped, since neither the check nor
        // compilation can run without a network.
        try {
            net = import(c.network());
        } catch (std::exception const& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        c.check(*net);
        NPU::Code code;
        QELM::Compilation compilation;
        // Beyond success, a code-generation object must exist and name at least one output.
        EXPECT_EQ(compilation.run(code, net.get()), QELM::Compilation::kSuccess);
        ASSERT_TRUE(compilation.cgObject());
        EXPECT_FALSE(compilation.cgObject()->outputNames().empty());
    }
}

// The NPU leaves a softmax to the host: a network ending in one has no
// output the graph computes unless an intermediate output names one.
TEST(Validation, ACompileWithoutANetworkOutputIsRefused)
{
    LogCapture quiet(Logging::kOff);
    json net = tinyNetwork();
    // Softmax is left to the host, so conv2 is no longer an output the graph computes.
    net["layers"].push_back({{"name", "prob"}, {"type", "Softmax"}, {"inputs", {"conv2"}}, {"outputs", {"prob"}}});
    {
        auto network = import(net);
        NPU::Code code;
        QELM::Compilation compilation;
        try {
            // Expected to throw a runtime_error naming the missing output and the
            // intermediateOutput option.
            compilation.run(code, network.get());
            // Reached only if the compile went through.
            ADD_FAILURE() << "compiled with outputs: " << testing::PrintToString(compilation.cgObject()->outputNames());
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("no network output"));
            EXPECT_THAT(e.what(), HasSubstr("intermediateOutput"));
        }
    }
    // Naming conv2 gives the graph an output it computes, so the same network now compiles with
    // exactly one output.
    net["options"]["intermediateOutput"] = "conv2";
    auto network = import(net);
    NPU::Code code;
    QELM::Compilation compilation;
    EXPECT_EQ(compilation.run(code, network.get()), QELM::Compilation::kSuccess);
    ASSERT_TRUE(compilation.cgObject());
    EXPECT_EQ(compilation.cgObject()->outputNames().size(), 1u);
}

} // namespace
