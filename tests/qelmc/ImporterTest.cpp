// The JSON importer on its own: what it builds, and what it refuses before
// the network model could abort on it.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CompileOptions.h"
#include "Configuration.h"
#include "LogCapture.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"

using namespace test_support;
using QELM::netjson::ImportError;
using QELM::netjson::importFile;
using QELM::netjson::importText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ImporterTest : public ::testing::Test {
protected:
    // Imports the serialized JSON as a file named net.json in the temporary folder. Relative
    // weight files such as w.bin are read from that folder.
    std::shared_ptr<QELM::NNNetwork> import(json const& net, std::vector<QELM::importcore::OptionOverride> const& o = {})
    {
        return importText(net.dump(), "net.json", dir.path().string(), o);
    }

    // The message of the refusal, or a failure when there is none.
    std::string refusal(json const& net)
    {
        // Only ImportError counts as a refusal; any other exception propagates and fails the test.
        try {
            import(net);
        } catch (ImportError const& e) {
            return e.what();
        }
        // Returns an empty string so the caller's substring check also fails and shows the
        // expected text.
        ADD_FAILURE() << "accepted: " << net.dump();
        return "";
    }

    // Returns nullptr when no layer has that name, which is how removed layers are checked.
    std::shared_ptr<QELM::NNLayer> layer(QELM::NNNetwork& net, std::string const& name)
    {
        auto it = net.layerMap().find(name);
        return it == net.layerMap().end() ? nullptr : it->second;
    }

    template <typename Attr>
    std::shared_ptr<Attr> attrOf(QELM::NNNetwork& net, std::string const& name)
    {
        auto l = layer(net, name);
        // dynamic_pointer_cast gives nullptr when the attributes are of another kind, so the
        // callers' ASSERT_NE also catches a wrong layer class.
        return l ? std::dynamic_pointer_cast<Attr>(l->getAttr()) : nullptr;
    }

    TempDir dir;
};

// A weight scale per output channel is carried as it is; the scale filler
// gives each channel its own slope from it.
TEST_F(ImporterTest, PerChannelWeightScalesAreCarried)
{
    json net = tinyNetwork();
    // Four scales for conv1's four output channels, all with the same zero point. The refusal
    // cases below reject a count other than one or four, and zero points that differ.
    layerNamed(net, "conv1")["quant"]["weight"] = {{"scales", {0.02, 0.03, 0.01, 0.04}},
                                                   {"zeroPoints", {128, 128, 128, 128}}};
    auto imported = import(net);
    auto c1 = attrOf<QELM::ConvAttr>(*imported, "conv1");
    ASSERT_NE(c1, nullptr);
    // Each JSON number is narrowed to float, so it equals the float literal exactly.
    EXPECT_THAT(c1->weightScales, ElementsAre(0.02f, 0.03f, 0.01f, 0.04f));
}

TEST_F(ImporterTest, BuildsAndPreparesTheNetworkLikeALoader)
{
    auto net = import(tinyNetwork());
    std::vector<std::string> order;
    for (auto const& l : net->layers())
        order.push_back(l->getName());
    // Layers come back in dependency order from input to conv2.
    EXPECT_THAT(order, ElementsAre("input", "conv1", "pool1", "conv2"));

    // Layer classes by type, consumers filled by the network's own sort.
    EXPECT_NE(std::dynamic_pointer_cast<QELM::NNConvLayer>(layer(*net, "conv1")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<QELM::NNPoolLayer>(layer(*net, "pool1")), nullptr);
    // Consumers are filled in by the network's sort, not taken from the file.
    EXPECT_THAT(layer(*net, "conv1")->getConsumers(), ElementsAre("pool1"));

    // setKernelInfo ran before the shapes were computed: conv2's 3x3 VALID
    // window and 8 channels turn pool1's [1, 4, 4, 4] into [1, 2, 2, 8].
    EXPECT_EQ(layer(*net, "conv2")->getShapeMap()["conv2"], (std::vector<int>{1, 2, 2, 8}));
    // Weight shape is [output channels, input channels, height, width], here 8 x 4 x 3 x 3.
    EXPECT_EQ(net->tensorShapes()["conv2/weights"], (std::vector<int>{8, 4, 3, 3}));

    auto c1 = attrOf<QELM::ConvAttr>(*net, "conv1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->kernelSize, (std::vector<int>{3, 3}));
    EXPECT_EQ(c1->outputChannels, 4);
    EXPECT_EQ(c1->kernelBlob, "conv1/weights");
    EXPECT_TRUE(c1->hasBias());
    ASSERT_NE(c1->weights, nullptr);
    // 108 = 4 output channels x 3 input channels x 3 x 3. The last value being 107 shows the data
    // is stored in file order.
    ASSERT_EQ(c1->weights->size(), 108u);
    EXPECT_EQ((*c1->weights)[107], 107);
    ASSERT_NE(c1->biases, nullptr);
    EXPECT_THAT(*c1->biases, ElementsAre(1, -2, 3, -4));
    EXPECT_THAT(c1->weightScales, ElementsAre(0.02f));
    EXPECT_THAT(c1->inputZeroPoints, ElementsAre(128u));
    EXPECT_EQ(c1->fusedActivation, 1);
    EXPECT_FALSE(attrOf<QELM::ConvAttr>(*net, "conv2")->hasBias());

    auto const& options = QELM::CompileOptions::GetInstance();
    // The file's options are written into the process-wide CompileOptions object.
    EXPECT_EQ(options.framework, "qtensorflow");
    EXPECT_EQ(options.inputKind, 1u);
    EXPECT_EQ(options.quantizationType, 2u);
}

TEST_F(ImporterTest, FlagValuesWinAndAreInPlaceBeforeShapesAreComputed)
{
    json net = tinyNetwork();
    // The shape is given as N,C,H,W here, so kernel and strides below use that order too.
    layerNamed(net, "input")["shapes"]["input"] = {1, 3, 8, 8};  // N,C,H,W
    layerNamed(net, "pool1")["kernel"] = {1, 1, 2, 2};
    layerNamed(net, "pool1")["strides"] = {1, 1, 2, 2};
    auto const* layout = QELM::importcore::findOptionByKey("shapeLayout");
    auto const* framework = QELM::importcore::findOptionByKey("framework");
    ASSERT_NE(layout, nullptr);
    ASSERT_NE(framework, nullptr);
    // The shapeLayout override 0 makes conv2's output [1, 8, 2, 2] rather than [1, 2, 2, 8]. This
    // shows the override was applied before any shape was computed.
    auto result = import(net, {{layout, QELM::importcore::parseOptionText(*layout, "0")},
                               {framework, QELM::importcore::parseOptionText(*framework, "other")}});
    EXPECT_EQ(layer(*result, "conv2")->getShapeMap()["conv2"], (std::vector<int>{1, 8, 2, 2}));
    // The override replaces any framework value the file carries.
    EXPECT_EQ(QELM::CompileOptions::GetInstance().framework, "other");
}

TEST_F(ImporterTest, OptionsStartFromTheDefaultsOnEveryImport)
{
    json net = tinyNetwork();
    net["options"]["quantizedInput"] = true;
    net["options"]["sram"] = 4096;
    import(net);
    EXPECT_TRUE(Configuration::FRONTEND_USE_QUANTIZED_INPUT);
    EXPECT_EQ(QELM::CompileOptions::GetInstance().sramSize, 4096u);

    import(tinyNetwork());
    EXPECT_FALSE(Configuration::FRONTEND_USE_QUANTIZED_INPUT);
    EXPECT_EQ(QELM::CompileOptions::GetInstance().sramSize, 0u);
}

TEST_F(ImporterTest, WeightsFromAFileBesideTheNetwork)
{
    // A 32-byte file: bytes 0 to 15 hold 200 to 215, bytes 16 to 23 hold the two bias words, and
    // the rest stay zero.
    std::string bin(32, '\0');
    for (int i = 0; i < 16; ++i)
        bin[i] = static_cast<char>(200 + i);
    // int32 -2 and 0x01020304, little-endian, at offset 16.
    unsigned char const words[] = {0xfe, 0xff, 0xff, 0xff, 0x04, 0x03, 0x02, 0x01};
    std::memcpy(&bin[16], words, sizeof words);
    dir.write("w.bin", bin);

    json net = tinyNetwork();
    json& conv1 = layerNamed(net, "conv1");
    // 2 x 3 x 1 x 1 = 6 uint8 values read from offset 4 give bytes 204 to 209.
    conv1["weights"] = {{"shape", {2, 3, 1, 1}}, {"file", "w.bin"}, {"offset", 4}, {"dtype", "uint8"}};
    // No dtype is given. The two 4-byte values read from offset 16 come out as -2 and 0x01020304.
    conv1["bias"] = {{"shape", {2}}, {"file", "w.bin"}, {"offset", 16}};
    // conv2 reads conv1's two channels.
    layerNamed(net, "conv2")["weights"] = {{"shape", {8, 2, 3, 3}}, {"data", countingValues(144)}};
    auto result = import(net);
    auto attr = attrOf<QELM::ConvAttr>(*result, "conv1");
    ASSERT_NE(attr->weights, nullptr);
    EXPECT_THAT(*attr->weights, ElementsAre(204, 205, 206, 207, 208, 209));
    ASSERT_NE(attr->biases, nullptr);
    EXPECT_THAT(*attr->biases, ElementsAre(-2, 0x01020304));
}

TEST_F(ImporterTest, EachDtypeFillsItsBuffer)
{
    json net = tinyNetwork();
    json& conv1 = layerNamed(net, "conv1");
    conv1["weights"] = {{"shape", {2, 3, 1, 1}}, {"dtype", "int8"}, {"data", {-1, 127, 0, 1, 2, 3}}};
    conv1["bias"] = {{"dtype", "float32"}, {"data", {0.5, -1.5}}};
    // The lengths are stored as bytes, so -3 becomes 253.
    conv1["weightFractionalLengths"] = {{"data", {-3, 4}}};
    // conv2 reads conv1's two channels.
    layerNamed(net, "conv2")["weights"] = {{"shape", {8, 2, 3, 3}}, {"data", countingValues(144)}};
    auto attr = attrOf<QELM::ConvAttr>(*import(net), "conv1");
    ASSERT_NE(attr->weights, nullptr);
    EXPECT_THAT(*attr->weights, ElementsAre(255, 127, 0, 1, 2, 3));  // two's complement bytes
    ASSERT_NE(attr->floatBiases, nullptr);
    EXPECT_THAT(*attr->floatBiases, ElementsAre(0.5f, -1.5f));
    // A float bias fills only floatBiases and leaves the integer bias null. Each dtype has its own
    // buffer.
    EXPECT_EQ(attr->biases, nullptr);
    ASSERT_NE(attr->weightFractionalLengths, nullptr);
    EXPECT_THAT(*attr->weightFractionalLengths, ElementsAre(253, 4));

    // float32 weights go to floatWeights and leave the byte weights null.
    conv1["weights"] = {{"shape", {2, 3, 1, 1}}, {"dtype", "float32"}, {"data", {0.25, 2, 0, 0, 0, 0}}};
    attr = attrOf<QELM::ConvAttr>(*import(net), "conv1");
    EXPECT_EQ(attr->weights, nullptr);
    ASSERT_NE(attr->floatWeights, nullptr);
    EXPECT_THAT(*attr->floatWeights, ElementsAre(0.25f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f));
}

TEST_F(ImporterTest, ParameterObjectsOfTheOtherLayerKinds)
{
    json net = tinyNetwork();
    // The pads are top, bottom, left and right.
    net["layers"].push_back({{"name", "pad"}, {"type", "AsymmetricPad"}, {"inputs", {"conv2"}},
                             {"outputs", {"pad"}}, {"pads", {0, 1, 2, 3}}});
    net["layers"].push_back({{"name", "prelu"}, {"type", "PReLU"}, {"inputs", {"conv2"}}, {"outputs", {"prelu"}},
                             {"slopes", {0.25, 0.5}}});
    net["layers"].push_back({{"name", "sum"}, {"type", "Eltwise"}, {"inputs", {"prelu", "conv2"}},
                             {"outputs", {"sum"}}, {"operation", "Add"},
                             {"quant", {{"input2", quant(0.5, 3)}, {"output", quant(0.25, 1)}}}});
    net["layers"].push_back({{"name", "cat"}, {"type", "Concat"}, {"inputs", {"sum", "conv2"}},
                             {"outputs", {"cat"}}, {"axis", 3}, {"quant", {{"output", quant(0.125, 0)}}}});
    net["layers"].push_back({{"name", "fc"}, {"type", "InnerProduct"}, {"inputs", {"cat"}}, {"outputs", {"fc"}},
                             {"weights", {{"shape", {2, 64}}, {"data", countingValues(128)}}},
                             {"bias", {{"data", {7, 8}}}}, {"quant", {{"weight", quant(0.5, 2)}}}});
    // The second output b has its shape given explicitly. A refusal case below shows a second
    // output with no shape is rejected once something reads it.
    net["layers"].push_back({{"name", "split"}, {"type", "Slice"}, {"inputs", {"fc"}}, {"outputs", {"a", "b"}},
                             {"axis", 1}, {"points", {1}}, {"shapes", {{"b", {1, 1}}}}});
    auto result = import(net);

    auto pad = attrOf<QELM::AsymmetricPadAttr>(*result, "pad");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(std::vector<int>({pad->top, pad->bottom, pad->left, pad->right}), std::vector<int>({0, 1, 2, 3}));
    // conv2's 2x2 map grows by the pads: 0 + 2 + 1 rows, 2 + 2 + 3 columns (N,C,H,W).
    EXPECT_EQ(result->layerMap().at("pad")->getOutputShape(0), std::vector<int>({1, 8, 3, 7}));
    ASSERT_NE(attrOf<QELM::PReLUAttr>(*result, "prelu"), nullptr);
    EXPECT_THAT(attrOf<QELM::PReLUAttr>(*result, "prelu")->slopes, ElementsAre(0.25f, 0.5f));
    auto sum = attrOf<QELM::EltwiseAttr>(*result, "sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->operation, "Add");
    EXPECT_THAT(sum->input2.zeroPoints, ElementsAre(3u));
    EXPECT_THAT(sum->output.scales, ElementsAre(0.25f));
    // The second input's shape is stored in the consumer as well.
    EXPECT_EQ(layer(*result, "sum")->getShapeMap()["conv2"], (std::vector<int>{1, 2, 2, 8}));
    auto cat = attrOf<QELM::ConcatAttr>(*result, "cat");
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->axis, 3);
    EXPECT_THAT(cat->output.scales, ElementsAre(0.125f));
    auto fc = attrOf<QELM::InnerProductAttr>(*result, "fc");
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->outputCount, 2);
    EXPECT_TRUE(fc->biasTerm);
    ASSERT_NE(fc->weights, nullptr);
    EXPECT_EQ(fc->weights->size(), 128u);  // 2 outputs over cat's [1, 8, 2, 4] (N,C,H,W)
    EXPECT_THAT(fc->weight.zeroPoints, ElementsAre(2u));
    auto split = attrOf<QELM::SliceAttr>(*result, "split");
    ASSERT_NE(split, nullptr);
    EXPECT_THAT(split->points, ElementsAre(1));
}

TEST_F(ImporterTest, PreparationStepsFollowThePrepareObject)
{
    json net = tinyNetwork();
    // A do-nothing layer between pool1 and conv2.
    net["layers"].push_back({{"name", "fake"}, {"type", "Fake"}, {"inputs", {"pool1"}}, {"outputs", {"faked"}}});
    layerNamed(net, "conv2")["inputs"] = {"faked"};
    EXPECT_NE(layer(*import(net), "fake"), nullptr);

    // With removeFake the layer is dropped, and conv2 is rewired to read pool1 directly.
    net["prepare"]["removeFake"] = true;
    auto result = import(net);
    EXPECT_EQ(layer(*result, "fake"), nullptr);
    EXPECT_THAT(layer(*result, "conv2")->getInputs(), ElementsAre("pool1"));

    // Without setKernelInfo the window and channels come from the file.
    net["prepare"]["setKernelInfo"] = false;
    // With setKernelInfo off, each convolution needs kernelSize and outputChannels in the file.
    // conv2's 1x1 window with 5 outputs on pool1's 4x4 map gives [1, 4, 4, 5], and its weights are
    // 5 x 4 x 1 x 1 = 20 values.
    layerNamed(net, "conv1")["kernelSize"] = {3, 3};
    layerNamed(net, "conv1")["outputChannels"] = 4;
    json& conv2 = layerNamed(net, "conv2");
    conv2["kernelSize"] = {1, 1};
    conv2["outputChannels"] = 5;
    conv2["weights"] = {{"shape", {5, 4, 1, 1}}, {"data", countingValues(20)}};
    result = import(net);
    EXPECT_EQ(layer(*result, "conv2")->getShapeMap()["conv2"], (std::vector<int>{1, 4, 4, 5}));
}

TEST_F(ImporterTest, CycleIsNamedAndTheNetworkLogsItsSortFailure)
{
    json net = tinyNetwork();
    // conv1 now reads conv2, which closes a loop through all three layers. The message lists each
    // of them.
    layerNamed(net, "conv1")["inputs"] = {"conv2"};
    // Captures from the lowest level so the network's own sort-failure log line is seen.
    LogCapture logs(Logging::kMinLevel);
    std::string const message = refusal(net);
    EXPECT_THAT(message, HasSubstr("net.json: layers that cannot be ordered (a cycle): conv1, pool1, conv2"));
    EXPECT_TRUE(logs.contains("topologySort fail"));
}

// change edits a fresh tiny network, and message is text the refusal must contain.
struct Refusal {
    char const* what;
    void (*change)(json&);
    char const* message;
};

class ImporterRefusalTest : public ImporterTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ImporterRefusalTest, OneMessageNamingTheProblem)
{
    json net = tinyNetwork();
    // Every case starts from an untouched tinyNetwork, so exactly one change is made.
    GetParam().change(net);
    EXPECT_THAT(refusal(net), HasSubstr(GetParam().message));
}

// Cases the subprocess tests do not already cover; each would otherwise
// reach a fatal assertion, a division by zero or a silently wrong network.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImporterRefusalTest,
    ::testing::Values(
        Refusal{"format", [](json& n) { n["format"] = "other"; }, "\"format\" must be \"qelm-network\""},
        Refusal{"unknown option", [](json& n) { n["options"]["socType"] = 1; }, "options: unknown field 'socType'"},
        Refusal{"negative option", [](json& n) { n["options"]["soc"] = -1; }, "'soc' must be a number"},
        Refusal{"type case", [](json& n) { layerNamed(n, "pool1")["type"] = "pooling"; },
                "layer 'pool1': type 'pooling' must be written 'Pooling'"},
        Refusal{"pad type case", [](json& n) { layerNamed(n, "conv1")["padType"] = "same"; },
                "layer 'conv1': 'padType' is 'same'"},
        Refusal{"zero stride", [](json& n) { layerNamed(n, "pool1")["strides"] = {1, 0, 2, 1}; },
                "layer 'pool1': 'strides' must be at least 1"},
        Refusal{"eltwise operation",
                [](json& n) {
                    // "Sum" is not one of the operations the importer accepts.
                    n["layers"].push_back({{"name", "e"}, {"type", "Eltwise"}, {"inputs", {"conv2", "conv2"}},
                                           {"outputs", {"e"}}, {"operation", "Sum"}});
                },
                "layer 'e': 'operation' is 'Sum'; it must be Add, Multiply or Maximum"},
        Refusal{"conv on a matrix",
                [](json& n) { layerNamed(n, "input")["shapes"]["input"] = {1, 8}; },
                "layer 'conv1': input blob 'input' has a 2-entry shape"},
        Refusal{"second output without shape",
                [](json& n) {
                    // The Slice writes s0 and s1 but gives no shape for s1. The ReLU that reads s1
                    // triggers the refusal.
                    n["layers"].push_back({{"name", "s"}, {"type", "Slice"}, {"inputs", {"conv2"}},
                                           {"outputs", {"s0", "s1"}}});
                    n["layers"].push_back({{"name", "r"}, {"type", "ReLU"}, {"inputs", {"s1"}}, {"outputs", {"r"}}});
                },
                "layer 'r': input blob 's1' has no shape: layer 's' does not compute it"},
        Refusal{"window larger than input",
                [](json& n) { layerNamed(n, "input")["shapes"]["input"] = {1, 4, 4, 3}; },
                "layer 'conv2' (Convolution): blob 'conv2' has shape [1, 0, 0, 8]"},
        Refusal{"no kernel size",
                [](json& n) {
                    // setKernelInfo is off, and the tiny network's convolutions carry no
                    // kernelSize in the file.
                    n["prepare"]["setKernelInfo"] = false;
                },
                "layer 'conv1': kernel size and output channels are unknown"},
        Refusal{"bias count", [](json& n) { layerNamed(n, "conv1")["bias"]["data"] = {1, 2, 3}; },
                "layer 'conv1': 'bias' has 3 values for 4 output channels"},
        Refusal{"uint8 range", [](json& n) { layerNamed(n, "conv1")["weights"]["data"][5] = 256; },
                "'weights.data' must hold uint8 integers from 0 to 255, not 256"},
        Refusal{"source that is not an Input",
                [](json& n) { layerNamed(n, "input")["type"] = "Data"; },
                "layer 'input': reads no blobs; only an Input layer may have no inputs"},
        Refusal{"input without shape", [](json& n) { layerNamed(n, "input").erase("shapes"); },
                "layer 'input': the shape of blob 'input' is missing"},
        Refusal{"shape of a foreign blob", [](json& n) { layerNamed(n, "pool1")["shapes"] = {{"x", {1, 2}}}; },
                "layer 'pool1': 'shapes' names blob 'x', which the layer neither reads nor writes"},
        Refusal{"quantised path without weight scale",
                [](json& n) { layerNamed(n, "conv2")["quant"].erase("weight"); },
                "layer 'conv2': the quantised path (input kind 1) needs quant.weight.scales"},
        Refusal{"per-channel weight scales for some channels only",
                [](json& n) {
                    // Two scales for four output channels is neither one nor one per channel.
                    layerNamed(n, "conv1")["quant"]["weight"] = {{"scales", {0.02, 0.03}}, {"zeroPoints", {128, 128}}};
                },
                "layer 'conv1' (Convolution): 2 weight scales for 4 output channels; one, or one per output channel, "
                "expected"},
        Refusal{"per-channel weight zero points that differ",
                [](json& n) {
                    // One of four channels has zero point 120 instead of 128.
                    layerNamed(n, "conv1")["quant"]["weight"] = {{"scales", {0.02, 0.03, 0.01, 0.02}},
                                                                 {"zeroPoints", {128, 128, 120, 128}}};
                },
                "layer 'conv1' (Convolution): weight zero points differ between output channels (128 and 120)"},
        Refusal{"zero points of a pooling",
                [](json& n) { layerNamed(n, "pool1")["quant"]["input"].erase("zeroPoints"); },
                "layer 'pool1': the quantised path (input kind 1) needs quant.input.zeroPoints (quantType 2)"},
        Refusal{"extent that would overflow the shape arithmetic",
                [](json& n) { layerNamed(n, "input")["shapes"]["input"] = {1, 2147483647, 8, 3}; },
                "layer 'input': 'shapes.input' must be at most 16777216, not 2147483647"},
        Refusal{"fixed-point path without float weights", [](json& n) { n["options"]["inputKind"] = 0; },
                "layer 'conv1': the fixed-point path (input kind 0) needs float32 weights, the layer has none"},
        Refusal{"kernel channels that differ from the input",
                [](json& n) {
                    // Input kind 0 is the fixed-point path. The message for the case above shows
                    // it needs float32 weights.
                    n["options"]["inputKind"] = 0;
                    json floats = json::array();
                    // 8 x 3 x 9 = 216 floats fill an [8, 3, 3, 3] kernel.
                    for (int i = 0; i < 8 * 3 * 9; ++i)
                        floats.push_back(0.5);
                    for (char const* conv : {"conv1", "conv2"})
                        layerNamed(n, conv)["weights"] = {{"shape", {8, 3, 3, 3}}, {"dtype", "float32"}, {"data", floats}};
                    // Eight bias values match conv1's new eight output channels, so only conv2's
                    // channel mismatch is left to report.
                    layerNamed(n, "conv1")["bias"]["data"] = {1, 2, 3, 4, 5, 6, 7, 8};
                },
                "layer 'conv2' (Convolution): the kernel reads 3 input channels but input blob 'pool1' has 8"},
        Refusal{"one-input eltwise",
                [](json& n) {
                    n["layers"].push_back({{"name", "e"}, {"type", "Eltwise"}, {"inputs", {"conv2"}},
                                           {"outputs", {"e"}}, {"operation", "Add"}});
                },
                "layer 'e': an Eltwise layer reads two blobs, not 1"},
        Refusal{"two-input flatten",
                [](json& n) {
                    n["layers"].push_back(
                        {{"name", "f"}, {"type", "Flatten"}, {"inputs", {"conv1", "conv2"}}, {"outputs", {"f"}}});
                },
                "layer 'f': a Flatten layer reads one blob, not 2"},
        Refusal{"blob feeding two concatenations",
                [](json& n) {
                    // Both concatenations read conv2. The second one is refused because a blob may
                    // feed only one Concat.
                    for (char const* name : {"cat1", "cat2"})
                        n["layers"].push_back({{"name", name}, {"type", "Concat"}, {"inputs", {"conv2", "conv2"}},
                                               {"outputs", {name}}});
                },
                "layer 'cat2': blob 'conv2' also feeds Concat 'cat1'"},
        Refusal{"concatenation of different extents",
                [](json& n) {
                    // pool1 is [1, 4, 4, 4] and conv2 is [1, 8, 2, 2]. With no axis given, the
                    // check uses axis 1, and the extents outside that axis differ.
                    n["layers"].push_back({{"name", "cat"}, {"type", "Concat"}, {"inputs", {"pool1", "conv2"}},
                                           {"outputs", {"cat"}}});
                },
                "layer 'cat': input blobs 'pool1' [1, 4, 4, 4] and 'conv2' [1, 8, 2, 2] (N,C,H,W) differ outside "
                "the concatenation axis 1"},
        Refusal{"prior box",
                [](json& n) {
                    n["layers"].push_back({{"name", "pb"}, {"type", "PriorBox"}, {"inputs", {"conv2", "pool1"}},
                                           {"outputs", {"pb"}}});
                },
                "layer 'pb': PriorBox layers cannot be compiled"},
        Refusal{"two-output reshape",
                [](json& n) {
                    n["layers"].push_back({{"name", "r"}, {"type", "Reshape"}, {"inputs", {"conv2"}},
                                           {"outputs", {"r0", "r1"}}, {"dims", {1, 32}}});
                },
                "layer 'r': a Reshape layer must write exactly one blob, not 2"},
        // A reshape may leave extents near the end of an int; padding them
        // once wrapped the shape around.
        Refusal{"padding past an int",
                [](json& n) {
                    // The reshape makes the second extent 2147483647. One row of bottom padding
                    // would make it 2147483648, one past the largest int.
                    n["layers"].push_back({{"name", "r"}, {"type", "Reshape"}, {"inputs", {"conv2"}},
                                           {"outputs", {"r"}}, {"dims", {1, 2147483647, 1, 32}}});
                    n["layers"].push_back({{"name", "p"}, {"type", "AsymmetricPad"}, {"inputs", {"r"}},
                                           {"outputs", {"p"}}, {"pads", {0, 1, 0, 0}}});
                },
                "layer 'p': the padded extents 2147483648 x 1 are more than a shape can hold"}));

TEST_F(ImporterTest, DuplicateKeysAreRefused)
{
    std::string text = tinyNetwork().dump();
    // The network is dumped with no spaces, so "\"version\":1" is found as written. The key is
    // then inserted a second time into the same object.
    text.replace(text.find("\"version\":1"), std::strlen("\"version\":1"), "\"version\":1,\"version\":1");
    try {
        importText(text, "net.json", dir.path().string());
        ADD_FAILURE() << "accepted";
    } catch (ImportError const& e) {
        EXPECT_STREQ(e.what(), "net.json: key 'version' appears twice in one object");
    }
}

TEST_F(ImporterTest, ExamplesImport)
{
    for (char const* name : {"tiny_cnn.json", "small_cnn.json"}) {
        SCOPED_TRACE(name);
        // QELM_SOURCE_DIR points at the source tree, so the example files are read from their
        // place in it.
        auto net = importFile(std::string(QELM_SOURCE_DIR) + "/examples/" + name);
        ASSERT_EQ(net->layers().size(), 4u);
        for (auto const& l : net->layers())
            if (auto conv = std::dynamic_pointer_cast<QELM::ConvAttr>(l->getAttr())) {
                ASSERT_NE(conv->weights, nullptr);
                // The weight count must equal output channels x input channels x kernel height x
                // kernel width, taken from the kernel blob's shape.
                EXPECT_EQ(int(conv->weights->size()), net->tensorShapes()[conv->kernelBlob][0] *
                                                          net->tensorShapes()[conv->kernelBlob][1] *
                                                          conv->kernelSize[0] * conv->kernelSize[1]);
            }
    }
}

} // namespace

namespace {

// The network model's base layer copies its first input's shape; these kinds
// must get their own.
TEST_F(ImporterTest, ConcatReshapeAndFullyConnectedGetTheirOwnOutputShapes)
{
    json net = tinyNetwork();
    net["layers"].push_back({{"name", "relu"}, {"type", "ReLU"}, {"inputs", {"conv2"}}, {"outputs", {"relu"}}});
    // Axis 1 here is C, and relu and conv2 have 8 channels each, so the channels add up to 16.
    net["layers"].push_back({{"name", "cat"}, {"type", "Concat"}, {"inputs", {"relu", "conv2"}},
                             {"outputs", {"cat"}}, {"axis", 1}, {"quant", {{"output", quant(0.125, 0)}}}});
    // A flatten of N,H,W,C data keeps its order only over single pixels.
    net["layers"].push_back({{"name", "gap"}, {"type", "Pooling"}, {"inputs", {"cat"}}, {"outputs", {"gap"}},
                             {"poolType", "MaxPool"}, {"kernel", {1, 2, 2, 1}}, {"strides", {1, 2, 2, 1}},
                             {"quant", {{"input", quant(0.125, 0)}, {"output", quant(0.125, 0)}}}});
    // The -1 takes up all remaining elements, so the single pixel's 16 channels become [1, 16].
    net["layers"].push_back({{"name", "flat"}, {"type", "Reshape"}, {"inputs", {"gap"}}, {"outputs", {"flat"}},
                             {"dims", {1, -1}}});
    // 3 outputs x 16 inputs = 48 weights.
    std::vector<int> weights(3 * 16, 1);
    net["layers"].push_back({{"name", "fc"}, {"type", "InnerProduct"}, {"inputs", {"flat"}}, {"outputs", {"fc"}},
                             {"weights", {{"shape", {3, 16}}, {"data", weights}}}});
    auto result = import(net);

    // Stored N,H,W,C: the channels add up.
    EXPECT_EQ(layer(*result, "cat")->getShapeMap()["cat"], (std::vector<int>{1, 2, 2, 16}));
    // The flatten of a single pixel keeps the element order and is merged away;
    // the fully connected layer reads its [1, 16].
    EXPECT_EQ(layer(*result, "fc")->getInputShape(0), (std::vector<int>{1, 16, 1, 1}));
    // The fully connected output is [1, 3], one value per output. It does not copy the shape of
    // its input.
    EXPECT_EQ(layer(*result, "fc")->getShapeMap()["fc"], (std::vector<int>{1, 3}));
}

} // namespace
