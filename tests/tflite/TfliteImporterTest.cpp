// The TFLite importer on synthetic models written by the test writer.
#include <algorithm>
#include <cstring>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CompileOptions.h"
#include "LogCapture.h"
#include "SyntheticModels.h"
#include "TfliteImporter.h"
#include "nnmodel/LayerAttrs.h"

using namespace tflw;
using QELM::tflite::ImportError;
using QELM::tflite::ImportResult;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Fixture whose helpers write a Model to bytes and run importBuffer on them, so each test states
// only its model and its expectations.
class TfliteImport : public testing::Test {
protected:
    // Writes and imports in one step. An ImportError is not caught here, so tests calling this
    // expect the model to import.
    static ImportResult import(Model const& m)
    {
        std::vector<uint8_t> const bytes = write(m);
        return QELM::tflite::importBuffer(bytes.data(), bytes.size());
    }

    // The refusal message, or "" when the bytes import.
    static std::string refusal(std::vector<uint8_t> const& bytes)
    {
        // Only ImportError is turned into a message; any other exception leaves the helper and
        // fails the test.
        try {
            QELM::tflite::importBuffer(bytes.data(), bytes.size());
        } catch (ImportError const& e) {
            return e.what();
        }
        return "";
    }
    static std::string refusal(Model const& m) { return refusal(write(m)); }

    // Looks up a layer by name in the imported network and returns nullptr when there is none,
    // which lets tests check that a layer was merged away.
    static std::shared_ptr<QELM::NNLayer> layer(ImportResult const& r, std::string const& name)
    {
        auto const& map = r.network->layerMap();
        auto it = map.find(name);
        return it == map.end() ? nullptr : it->second;
    }

    // Returns a layer's attributes cast to Attr. It uses EXPECT rather than ASSERT because gtest's
    // fatal assertions need a function returning void, and it streams the name so a failure shows
    // which layer it was.
    template <typename Attr>
    static Attr& attrOf(ImportResult const& r, std::string const& name)
    {
        auto l = layer(r, name);
        EXPECT_NE(l, nullptr) << name;
        auto* a = dynamic_cast<Attr*>(l->getAttr().get());
        EXPECT_NE(a, nullptr) << name;
        return *a;
    }

    // The singleton that a successful import fills; tests read it afterwards.
    QELM::CompileOptions const& options() const { return QELM::CompileOptions::GetInstance(); }
};

// The raw constant bytes of the named tensor in the written model, or an empty vector if no tensor
// has that name.
std::vector<uint8_t> dataOf(Model const& m, std::string const& tensor)
{
    for (auto const& t : m.tensors)
        if (t.name == tensor)
            return t.data;
    return {};
}

TEST_F(TfliteImport, ConvolutionWithFusedReluKeepsWeightsQuantisationAndPads)
{
    Model const m = convRelu();
    ImportResult const r = import(m);

    auto const& layers = r.network->layers();
    // Only the input and the convolution appear. The fused RELU stays inside the convolution
    // layer, which takes the name of its output tensor.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->getType(), "Input");
    EXPECT_EQ(layers[0]->getName(), "input");
    EXPECT_EQ(layers[1]->getType(), "Convolution");
    EXPECT_EQ(layers[1]->getName(), "conv/Relu");
    EXPECT_THAT(layers[1]->getInputs(), ElementsAre("input"));
    EXPECT_THAT(layers[1]->getShapeMap().at("conv/Relu"), ElementsAre(1, 4, 4, 4));

    auto const& a = attrOf<QELM::ConvAttr>(r, "conv/Relu");
    EXPECT_EQ(a.opName, "Conv2D");
    EXPECT_EQ(a.padType, "SAME");
    EXPECT_THAT(a.strides, ElementsAre(1, 2, 2, 1));
    EXPECT_THAT(a.dilations, ElementsAre(1, 1, 1, 1));
    EXPECT_THAT(a.kernelSize, ElementsAre(3, 3));
    EXPECT_EQ(a.inputChannels, 3);
    EXPECT_EQ(a.outputChannels, 4);
    EXPECT_EQ(a.group, 1);
    // 8 rows, stride 2, 3x3: total padding 1, the extra row at the bottom.
    EXPECT_THAT(a.pads, ElementsAre(0, 1, 0, 1));
    // The fused RELU is kept as an activation code on the convolution, not as a layer of its own.
    EXPECT_EQ(a.fusedActivation, 1);
    EXPECT_EQ(a.kernelBlob, "conv/weights");
    EXPECT_EQ(a.biasBlob, "conv/bias");
    ASSERT_NE(a.weights, nullptr);
    EXPECT_EQ(*a.weights, dataOf(m, "conv/weights"));  // O,H,W,I as in the file
    ASSERT_NE(a.biases, nullptr);
    // The bias constant's fill of 1, 2, 3, 4 is carried over unchanged.
    EXPECT_THAT(*a.biases, ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(a.inputScales, ElementsAre(0.5f));
    EXPECT_THAT(a.inputZeroPoints, ElementsAre(128u));
    EXPECT_THAT(a.weightScales, ElementsAre(0.02f));
    EXPECT_THAT(a.weightZeroPoints, ElementsAre(120u));
    // Bias scale 0.01 equals the input scale 0.5 times the weight scale 0.02.
    EXPECT_THAT(a.biasScales, ElementsAre(0.01f));
    EXPECT_THAT(a.outputScales, ElementsAre(0.25f));
    EXPECT_THAT(a.outputZeroPoints, ElementsAre(0u));
    EXPECT_THAT(r.network->tensorShapes().at("conv/weights"), ElementsAre(4, 3, 3, 3));
    EXPECT_TRUE(r.hostLayers.empty());

    // A successful import sets the compile options for a quantised model: framework, layouts,
    // quantisation type and mode, and 8-bit data.
    auto const& o = options();
    EXPECT_EQ(o.framework, "qtensorflow");
    EXPECT_EQ(o.inputKind, 1u);
    EXPECT_EQ(o.shapeLayout, 1u);
    EXPECT_EQ(o.kernelLayout, 1u);
    EXPECT_EQ(o.quantizationType, 2u);
    EXPECT_EQ(o.quantizationMode, 3u);
    EXPECT_EQ(o.dataBitWidth, 8u);
    // Empty, because no operator is left to the host and so no intermediate output is named.
    EXPECT_EQ(o.intermediateOutputName, "");
}

// A 1x1 window with stride 2 on 8 rows needs no padding in TFLite, and the
// network model's SAME arithmetic agrees: nothing differs, nothing is logged.
TEST_F(TfliteImport, ConvolutionWindowBelowItsStrideNeedsNoPads)
{
    Model m = convRelu();
    // Swaps in 1x1 weights. The output keeps ceil(8 / 2) = 4 rows, and (4 - 1) * 2 + 1 - 8 = -1 is
    // below zero, so both TFLite and the network model come to 0 padding.
    m.tensors[1] = constant("conv/weights", {4, 1, 1, 3}, UINT8, 0.02f, 120);
    // Captures log lines so the test can check that no padding mismatch was reported.
    LogCapture log;
    ImportResult const r = import(m);
    EXPECT_THAT(attrOf<QELM::ConvAttr>(r, "conv/Relu").pads, ElementsAre(0, 0, 0, 0));
    EXPECT_FALSE(log.contains("differ from the file's padding"));
}

// int8 models move to the unsigned domain: every code and zero point + 128
// (weights: the top bit flipped), so the frontend compiles them as uint8.
TEST_F(TfliteImport, Int8ModelsMoveToTheUnsignedDomain)
{
    Model m = convRelu(INT8);
    ImportResult const r = import(m);
    auto const& a = attrOf<QELM::ConvAttr>(r, "conv/Relu");
    EXPECT_THAT(a.inputZeroPoints, ElementsAre(125u));
    EXPECT_THAT(a.outputZeroPoints, ElementsAre(0u));
    EXPECT_THAT(a.weightZeroPoints, ElementsAre(128u));
    ASSERT_NE(a.weights, nullptr);
    // Sizes must match before the per-byte loop indexes both arrays.
    ASSERT_EQ(a.weights->size(), m.tensors[1].data.size());
    // Each imported byte minus 128 must equal the file byte read as signed. File byte 0x01 (1)
    // becomes 129 and 0xFF (-1) becomes 127, which is the top bit flipped.
    for (std::size_t i = 0; i < a.weights->size(); ++i)
        ASSERT_EQ(int((*a.weights)[i]) - 128, int(int8_t(m.tensors[1].data[i]))) << i;
    EXPECT_EQ(options().quantizationMode, 3u);

    // The int8 ADD model checks the same shift on both inputs and on the output of an eltwise
    // layer.
    ImportResult const sum = import(add());
    auto const& e = attrOf<QELM::EltwiseAttr>(sum, "sum");
    EXPECT_THAT(e.input.zeroPoints, ElementsAre(123u));
    EXPECT_THAT(e.input2.zeroPoints, ElementsAre(135u));
    EXPECT_THAT(e.output.zeroPoints, ElementsAre(0u));
}

// Per-channel int8 weights: one scale per output channel on axis 0 (axis 3
// for depthwise), carried into the attributes with the per-channel biases.
TEST_F(TfliteImport, PerChannelWeightScalesReachTheAttributes)
{
    Model m = convRelu(INT8);
    // Four weight scales along axis 0, one for each output channel, with zero points of 0.
    m.tensors[1].quant.scale = {0.01f, 0.02f, 0.03f, 0.04f};
    m.tensors[1].quant.zeroPoint = {0, 0, 0, 0};
    // Each bias scale is the input scale 0.5 times the matching weight scale: 0.5 × 0.01 = 0.005,
    // and so on.
    m.tensors[2].quant.scale = {0.005f, 0.01f, 0.015f, 0.02f};
    m.tensors[2].quant.zeroPoint = {0, 0, 0, 0};
    ImportResult const r = import(m);
    auto const& a = attrOf<QELM::ConvAttr>(r, "conv/Relu");
    EXPECT_THAT(a.weightScales, ElementsAre(0.01f, 0.02f, 0.03f, 0.04f));
    // The file's zero points of 0, shifted into the unsigned domain, give 128 each.
    EXPECT_THAT(a.weightZeroPoints, ElementsAre(128u, 128u, 128u, 128u));
    EXPECT_THAT(a.biasScales, ElementsAre(0.005f, 0.01f, 0.015f, 0.02f));

    // Depthwise weights [1,3,3,4] have their channels last, so their per-channel scales run along
    // axis 3.
    Model d = depthwise();
    // The feature maps are made INT8 as well, so the whole model is int8 around the per-channel
    // weights.
    d.tensors[0] = activation("input", {1, 8, 8, 4}, 0.5f, 3, INT8);
    d.tensors[1] = constant("dw/weights", {1, 3, 3, 4}, INT8, 0.0f, 0);
    d.tensors[1].quantised = true;
    d.tensors[1].quant = Quant{{0.01f, 0.02f, 0.03f, 0.04f}, {0, 0, 0, 0}, 3};
    d.tensors[3] = activation("dw/out", {1, 8, 8, 4}, 0.25f, -128, INT8);
    ImportResult const rd = import(d);
    EXPECT_THAT(attrOf<QELM::ConvAttr>(rd, "dw/out").weightScales, ElementsAre(0.01f, 0.02f, 0.03f, 0.04f));
}

// Each reason a per-channel model cannot be taken is one line, however many
// tensors share it.
TEST_F(TfliteImport, BadPerChannelModelIsRefusedInAFewLines)
{
    Model m;
    // Twelve 1x1 INT8 convolutions in a chain, each reading the previous layer's output.
    int32_t cur = m.add(activation("input", {1, 4, 4, 4}, 0.5f, 0, INT8));
    m.inputs = {cur};
    for (int k = 0; k < 12; ++k) {
        std::string const n = "c" + std::to_string(k);
        Tensor w = constant(n + "/w", {4, 1, 1, 4}, INT8, 0.0f, 0);
        w.quantised = true;
        // Every third layer: weights on the wrong axis; every third: zero points not 0; the rest fine.
        w.quant = k % 3 == 0 ? Quant{{0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0, 0}, 3}
                  : k % 3 == 1 ? Quant{{0.1f, 0.1f, 0.1f, 0.1f}, {0, 2, 0, 0}, 0}
                               : Quant{{0.1f, 0.2f, 0.1f, 0.2f}, {0, 0, 0, 0}, 0};
        int32_t const wi = m.add(w);
        // Every output feature map carries per-channel scales.
        Tensor out = activation(n + "/out", {1, 4, 4, 4}, 0.5f, 0, INT8);
        out.quant = Quant{{0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0, 0}, 3};
        int32_t const o = m.add(out);
        // Every layer keeps the shape [1,4,4,4].
        m.operators.push_back(Operator{CONV_2D, "", {cur, wi}, {o}, Conv2DOptions, {i8(0, 0), i32(1, 1), i32(2, 1)}});
        cur = o;
    }
    m.outputs = {cur};
    std::string const msg = refusal(m);
    // The twelve per-channel outputs give one feature-map line. k = 0, 3, 6, 9 give the wrong-axis
    // line, which names the first of them, c0. k = 1, 4, 7, 10 give the zero-point line.
    EXPECT_THAT(msg, AllOf(HasSubstr("12 tensors: per-channel quantisation of feature maps is not supported"),
                           HasSubstr("4 tensors: per-channel weight scales must run along the output channels: "
                                     "tensor 1 \"c0/w\" (axis 3, expected 0)"),
                           HasSubstr("4 tensors: int8 weights with a zero point other than 0 are not supported")));
    // At most four line breaks in the whole message, however many tensors share each problem.
    EXPECT_LE(std::count(msg.begin(), msg.end(), '\n'), 4) << msg;

    // The same four scales on UINT8 weights are refused because of the type alone.
    Model u = convRelu(UINT8);
    u.tensors[1].quant.scale = {0.01f, 0.02f, 0.03f, 0.04f};
    u.tensors[1].quant.zeroPoint = {120, 120, 120, 120};
    EXPECT_THAT(refusal(u), HasSubstr("tensor 1 \"conv/weights\" (4 scales): per-channel uint8 weights are not "
                                      "supported (only int8)"));
}

TEST_F(TfliteImport, DepthwiseConvolutionIsGroupedPerChannel)
{
    Model const m = depthwise();
    ImportResult const r = import(m);
    auto const& a = attrOf<QELM::ConvAttr>(r, "dw/out");
    // Depthwise is told apart from Conv2D by its op name and its group.
    EXPECT_NE(a.opName, "Conv2D");
    EXPECT_EQ(a.group, 4);
    EXPECT_EQ(a.inputChannels, 4);
    EXPECT_EQ(a.outputChannels, 4);
    // A 3x3 window with stride 1 under SAME keeps 8 rows; the total padding (8 - 1) * 1 + 3 - 8 =
    // 2 is split into 1 before and 1 after.
    EXPECT_THAT(a.pads, ElementsAre(1, 1, 1, 1));
    EXPECT_EQ(a.fusedActivation, 3);
    EXPECT_EQ(*a.weights, dataOf(m, "dw/weights"));  // [1,H,W,C] as in the file
    // The file's [1,H,W,C] = [1,3,3,4] appears as [1,4,3,3] in the network's tensor shapes.
    EXPECT_THAT(r.network->tensorShapes().at("dw/weights"), ElementsAre(1, 4, 3, 3));
}

TEST_F(TfliteImport, DepthMultiplierAboveOneIsRefused)
{
    Model m = depthwise();
    // Eight output channels over four input channels give a depth multiplier of 8 / 4 = 2. The
    // bias and the output are resized to match, so the multiplier is the only reason for refusal.
    m.tensors[1] = constant("dw/weights", {1, 3, 3, 8}, UINT8, 0.02f, 100);
    m.tensors[2] = constant("dw/bias", {8}, INT32, 0.01f, 0);
    m.tensors[3] = activation("dw/out", {1, 8, 8, 8});
    EXPECT_THAT(refusal(m), HasSubstr("depth multiplier 2 is not supported"));
}

TEST_F(TfliteImport, PoolingKeepsTfliteAsymmetricSamePads)
{
    // Both pooling opcodes use the same model and differ only in the pool type recorded.
    for (int32_t opcode : {AVERAGE_POOL_2D, MAX_POOL_2D}) {
        ImportResult const r = import(pool(opcode));
        auto const& a = attrOf<QELM::PoolAttr>(r, "pool");
        EXPECT_EQ(a.poolType, opcode == MAX_POOL_2D ? "MaxPool" : "AvgPoolInImage");
        EXPECT_THAT(a.kernel, ElementsAre(1, 2, 2, 1));
        EXPECT_THAT(a.strides, ElementsAre(1, 2, 2, 1));
        // 7 -> 4 with a 2x2 window, stride 2: one pixel of padding, at the bottom/right.
        EXPECT_THAT(a.pads, ElementsAre(0, 1, 0, 1));
        EXPECT_THAT(layer(r, "pool")->getShapeMap().at("pool"), ElementsAre(1, 4, 4, 2));
    }
}

TEST_F(TfliteImport, ConcatenationKeepsTheStatedShapeAndEveryInputScale)
{
    ImportResult const r = import(concat());
    auto l = layer(r, "cat");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getType(), "Concat");
    EXPECT_THAT(l->getInputs(), ElementsAre("a", "b"));
    // After shape propagation: the channels add up.
    EXPECT_THAT(l->getShapeMap().at("cat"), ElementsAre(1, 4, 4, 5));
    auto const& a = attrOf<QELM::ConcatAttr>(r, "cat");
    // The file's channel axis 3 appears as 1, the channel position in N,C,H,W.
    EXPECT_EQ(a.axis, 1);
    EXPECT_THAT(a.input.scales, ElementsAre(0.5f, 0.25f));
    // Each input keeps its own scale and zero point: a at 0.5 and 128, b at 0.25 and 100.
    EXPECT_THAT(a.input.zeroPoints, ElementsAre(128u, 100u));
    EXPECT_THAT(a.output.scales, ElementsAre(0.5f));
}

// TFLite flattens channel-last; the graph's reshape keeps N,C,H,W order, so a
// flatten that moves values between channels and pixels is refused and one
// over a single pixel is kept.
TEST_F(TfliteImport, ReshapeAcrossChannelsAndPixelsIsRefused)
{
    // Builds input -> RESHAPE to [1, H*W*C], with the target shape given as a constant second
    // input.
    auto flatten = [](std::vector<int32_t> in) {
        Model m;
        int32_t const a = m.add(activation("input", in));
        int32_t const shape = m.add(int32Values("shape", {2}, {1, in[1] * in[2] * in[3]}));
        int32_t const out = m.add(activation("flat", {1, in[1] * in[2] * in[3]}));
        m.operators.push_back(Operator{RESHAPE, "", {a, shape}, {out}, 0, {}});
        m.inputs = {a};
        m.outputs = {out};
        return m;
    };
    // For [1,2,2,2], channel-last flattening puts element (h=0, w=0, c=1) at index 1, but N,C,H,W
    // flattening puts it at 1*4 = 4, so values would move.
    EXPECT_THAT(refusal(flatten({1, 2, 2, 2})),
                HasSubstr("layer 'flat' (Reshape): reshaping N,H,W,C data [1, 2, 2, 2] to [1, 8] reorders values"));
    // With a single pixel, both orders give the same eight channels, so this import succeeds.
    EXPECT_NO_THROW(import(flatten({1, 1, 1, 8})));
}

TEST_F(TfliteImport, AdditionBecomesEltwiseWithBothInputQuantisations)
{
    // add() with uint8 feature maps: int8 zero points are refused.
    Model m = add();
    // Replaces the int8 tensors with uint8 ones at zero points 5, 7 and 128. Each quantisation is
    // different, so the test can tell which input ended up where.
    m.tensors[0] = activation("a", {1, 4, 4, 2}, 0.5f, 5);
    m.tensors[2] = activation("sum", {1, 4, 4, 2}, 0.75f, 128);
    m.tensors[1] = activation("b", {1, 4, 4, 2}, 0.25f, 7);
    ImportResult const r = import(m);
    auto const& a = attrOf<QELM::EltwiseAttr>(r, "sum");
    EXPECT_EQ(a.operation, "Add");
    EXPECT_EQ(a.fusedActivation, 1);
    EXPECT_THAT(a.input.scales, ElementsAre(0.5f));
    EXPECT_THAT(a.input.zeroPoints, ElementsAre(5u));
    EXPECT_THAT(a.input2.scales, ElementsAre(0.25f));
    EXPECT_THAT(a.input2.zeroPoints, ElementsAre(7u));
    EXPECT_THAT(a.output.zeroPoints, ElementsAre(128u));
    // The inputs keep the file's order, a then b.
    EXPECT_THAT(layer(r, "sum")->getInputs(), ElementsAre("a", "b"));
    EXPECT_EQ(options().quantizationMode, 3u);  // uint8 feature maps, no weights
}

TEST_F(TfliteImport, PadBecomesAsymmetricPadWithItsSpatialAmounts)
{
    ImportResult const r = import(pad());
    auto l = layer(r, "padded");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getType(), "AsymmetricPad");
    EXPECT_THAT(l->getInputs(), ElementsAre("input"));
    // Height 4 + 1 + 2 = 7 and width 4 + 0 + 1 = 5.
    EXPECT_THAT(l->getShapeMap().at("padded"), ElementsAre(1, 7, 5, 2));
    auto const& a = attrOf<QELM::AsymmetricPadAttr>(r, "padded");
    EXPECT_EQ(a.top, 1);
    EXPECT_EQ(a.bottom, 2);
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(a.right, 1);
}

TEST_F(TfliteImport, FullyConnectedBecomesInnerProductWithItsStatedShape)
{
    Model m;
    // The input is [1,1,1,8], so its 8 values flatten in the same order either way. The weights
    // are [4,8], one row of 8 for each output.
    int32_t in = m.add(activation("input", {1, 1, 1, 8}));
    int32_t w = m.add(constant("fc/weights", {4, 8}, UINT8, 0.02f, 128));
    int32_t b = m.add(constant("fc/bias", {4}, INT32, 0.01f, 0));
    int32_t out = m.add(activation("fc", {1, 4}, 0.25f, 3));
    m.operators.push_back(Operator{FULLY_CONNECTED, "", {in, w, b}, {out}, FullyConnectedOptions, {i8(0, 1)}});
    m.inputs = {in};
    m.outputs = {out};
    ImportResult const r = import(m);
    auto l = layer(r, "fc");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getType(), "InnerProduct");
    EXPECT_THAT(l->getShapeMap().at("fc"), ElementsAre(1, 4));
    auto const& a = attrOf<QELM::InnerProductAttr>(r, "fc");
    // Four outputs, the first dimension of the weights.
    EXPECT_EQ(a.outputCount, 4);
    EXPECT_TRUE(a.biasTerm);
    EXPECT_EQ(a.fusedActivation, 1);
    EXPECT_EQ(*a.weights, dataOf(m, "fc/weights"));
    // The bias constant's fill, 1 to 4.
    EXPECT_THAT(*a.biases, ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(a.weight.zeroPoints, ElementsAre(128u));
    EXPECT_THAT(a.output.zeroPoints, ElementsAre(3u));
}

TEST_F(TfliteImport, TransposeConvolutionBecomesDeconvolutionWithOutputSidePads)
{
    Model m;
    // Inputs are a constant output shape [1,8,8,3], weights [3,3,3,2] giving three outputs over
    // two input channels, and the feature map as the third input.
    int32_t shape = m.add(int32Values("out_shape", {4}, {1, 8, 8, 3}));
    int32_t w = m.add(constant("up/weights", {3, 3, 3, 2}, UINT8, 0.02f, 128));
    int32_t in = m.add(activation("input", {1, 4, 4, 2}));
    int32_t out = m.add(activation("up", {1, 8, 8, 3}));
    // Opcode 67 with options tag 49 and three option fields; the assertions below show what the
    // importer makes of it.
    m.operators.push_back(Operator{67, "", {shape, w, in}, {out}, 49, {i8(0, 0), i32(1, 2), i32(2, 2)}});
    m.inputs = {in};
    m.outputs = {out};
    ImportResult const r = import(m);
    auto l = layer(r, "up");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getType(), "Deconvolution");
    // Only the feature map is a layer input, since the output shape and the weights are constants.
    EXPECT_THAT(l->getInputs(), ElementsAre("input"));
    EXPECT_THAT(l->getShapeMap().at("up"), ElementsAre(1, 8, 8, 3));
    auto const& a = attrOf<QELM::ConvAttr>(r, "up");
    EXPECT_EQ(a.opName, "Conv2DBackpropInput");
    EXPECT_EQ(a.outputChannels, 3);
    EXPECT_EQ(a.inputChannels, 2);
    EXPECT_EQ(a.group, 1);
    // (4 - 1) * 2 + 3 - 8 = 1 pixel of padding, after the image.
    EXPECT_THAT(a.pads, ElementsAre(0, 1, 0, 1));
    // The file's [3,3,3,2] weights appear as [3,2,3,3]: output channels, then input channels, then
    // the kernel.
    EXPECT_THAT(r.network->tensorShapes().at("up/weights"), ElementsAre(3, 2, 3, 3));
}

// One opcode to check: how many graph inputs it reads, its options tag, the expected layer type
// and, for eltwise layers, the operation.
struct Mapping {
    int32_t opcode;
    int inputs;
    uint8_t tag;
    char const* type;
    char const* operation;  // eltwise only
};

TEST_F(TfliteImport, ElementwiseAndActivationOperatorsMapToTheirLayerTypes)
{
    // Opcodes and tags are given as raw numbers, and each row is imported as a model of its own.
    std::vector<Mapping> const cases = {
        {19, 1, 0, "ReLU", ""},        {21, 1, 0, "ReLU6", ""},          {14, 1, 0, "Sigmoid", ""},
        {28, 1, 0, "TanH", ""},        {18, 2, 21, "Eltwise", "Multiply"}, {55, 2, 39, "Eltwise", "Maximum"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type + std::string(" ") + c.operation);
        Model m;
        for (int k = 0; k < c.inputs; ++k)
            m.inputs.push_back(m.add(activation("in" + std::to_string(k), {1, 4, 4, 2})));
        int32_t out = m.add(activation("out", {1, 4, 4, 2}));
        m.operators.push_back(Operator{c.opcode, "", m.inputs, {out}, c.tag, {}});
        m.outputs = {out};
        ImportResult const r = import(m);
        auto l = layer(r, "out");
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->getType(), c.type);
        // An empty operation marks a row that is not eltwise, and its attributes are not checked.
        if (*c.operation) {
            EXPECT_EQ(attrOf<QELM::EltwiseAttr>(r, "out").operation, c.operation);
        }
    }
}

TEST_F(TfliteImport, SoftmaxOutputIsLeftToTheHostAndItsProducerRecorded)
{
    ImportResult const r = import(classifier());
    // The softmax runs on the host, and the convolution producing logits is what the NPU outputs.
    EXPECT_THAT(r.hostLayers, ElementsAre("probs"));
    EXPECT_EQ(options().intermediateOutputName, "logits");
    auto l = layer(r, "logits");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->getType(), "Convolution");
    // The [1,1,1,10] -> [1,10] reshape keeps N,C,H,W and is merged away.
    EXPECT_EQ(layer(r, "flat"), nullptr);
    EXPECT_THAT(layer(r, "probs")->getInputs(), ElementsAre("logits"));
}

TEST_F(TfliteImport, TwoSoftmaxOutputsAreRefused)
{
    Model m = classifier();
    int32_t probs2 = m.add(activation("probs2", {1, 10}, 1.0f / 256, 0));
    // A second SOFTMAX that reads tensor 5 of the classifier model adds a second softmax graph
    // output.
    m.operators.push_back(Operator{SOFTMAX, "", {5}, {probs2}, SoftmaxOptions, {f32(0, 1.0f)}});
    m.outputs.push_back(probs2);
    EXPECT_THAT(refusal(m), HasSubstr("graph outputs come from 2 softmax operators"));
}

TEST_F(TfliteImport, FloatModelSelectsInputKindZeroAndReordersWeights)
{
    // A stale dataPath set beforehand must be cleared by a float import.
    QELM::CompileOptions::GetInstance().dataPath = "stale";
    ImportResult const r = import(floatConv());
    auto const& o = options();
    EXPECT_EQ(o.inputKind, 0u);
    EXPECT_EQ(o.dataPath, "");
    EXPECT_EQ(o.kernelLayout, 0u);
    auto const& a = attrOf<QELM::ConvAttr>(r, "conv");
    // A float model carries only float weights, so the quantised weight pointer stays null.
    EXPECT_EQ(a.weights, nullptr);
    ASSERT_NE(a.floatWeights, nullptr);
    // File [O=2,H=2,W=2,I=3] holds 1..24; O,I,H,W reads every third value.
    std::vector<float> expected;
    for (int oc = 0; oc < 2; ++oc)
        for (int ic = 0; ic < 3; ++ic)
            for (int hw = 0; hw < 4; ++hw)
                expected.push_back(static_cast<float>(oc * 12 + hw * 3 + ic + 1));
    EXPECT_EQ(*a.floatWeights, expected);
    // The biases are the float constant's fill, 1.0 and 2.0.
    EXPECT_THAT(*a.floatBiases, ElementsAre(1.0f, 2.0f));
    // A 2x2 VALID window with stride 1 shrinks each spatial side by one.
    EXPECT_THAT(layer(r, "conv")->getShapeMap().at("conv"), ElementsAre(1, 2, 2, 2));
}

TEST_F(TfliteImport, EveryUnsupportedOperatorIsListedInOneMessageWithOtherProblems)
{
    Model m = unsupported();
    // A per-channel weight tensor too: reported in the same message.
    m.tensors[1].quant.scale = {0.1f, 0.2f, 0.3f, 0.4f};
    m.tensors[1].quant.zeroPoint = {0, 0, 0, 0};
    std::string const msg = refusal(m);
    // Both operators that cannot be mapped are listed on one line in operator order, with the
    // CUSTOM op's custom code.
    EXPECT_THAT(msg, HasSubstr("unsupported operators: #1 SPLIT_V (output \"split:0\"), "
                               "#2 CUSTOM \"TFLite_Detection_PostProcess\" (output \"detections\")"));
    EXPECT_THAT(msg, HasSubstr("tensor 1 \"conv/weights\" (4 scales): per-channel uint8 weights are not supported"));
}

// Many tensors with one problem give one line that lists a few of them.
TEST_F(TfliteImport, OneProblemOfManyTensorsIsOneLine)
{
    Model m = unsupported();
    // Every tensor gets two scales, which fits none of their quantised axes.
    for (std::size_t t = 0; t < m.tensors.size(); ++t) {
        m.tensors[t].quant.scale = {0.1f, 0.2f};
        m.tensors[t].quant.zeroPoint = {0, 0};
    }
    std::string const msg = refusal(m);
    EXPECT_THAT(msg, HasSubstr(" tensors: per-channel scales do not match the quantised axis: tensor 0 \"input\" "
                               "(2 scales along axis 0 of [1, 8, 8, 3]), tensor 1 \"conv/weights\""));
    // A second occurrence of per-channel would mean the problem was reported more than once.
    EXPECT_EQ(msg.find("per-channel", msg.find("per-channel") + 1), std::string::npos) << msg;
}

// The first four bytes of a flatbuffer hold the root table's offset. Pointing it 100 bytes past
// the end must fail verification.
std::vector<uint8_t> withCorruptRootOffset()
{
    std::vector<uint8_t> b = write(convRelu());
    uint32_t const off = static_cast<uint32_t>(b.size() + 100);
    std::memcpy(b.data(), &off, 4);
    return b;
}

struct BadFile {
    char const* name;
    std::vector<uint8_t> bytes;
    char const* expected;
};

TEST_F(TfliteImport, MalformedFilesAreRefusedClearly)
{
    std::vector<uint8_t> const good = write(convRelu());
    // The first n bytes of the valid file.
    auto truncated = [&](std::size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    std::vector<uint8_t> wrongId = good;
    // Bytes 4 to 7 hold the file identifier.
    std::memcpy(&wrongId[4], "TFL2", 4);

    Model outOfRange = convRelu();
    // An operator input index far past the four tensors.
    outOfRange.operators[0].inputs[0] = 9999;
    Model shortBuffer = convRelu();
    // The weights need 4*3*3*3 = 108 bytes, and only 50 are given.
    shortBuffer.tensors[1].data.resize(50);
    Model badBufferIndex = convRelu();
    // An explicit buffer index that the file does not have.
    badBufferIndex.tensors[1].buffer = 77;
    Model twoSubgraphs = convRelu();
    twoSubgraphs.subgraphs = 2;
    Model sparse = convRelu();
    sparse.tensors[1].sparse = true;
    Model wrongTag = convRelu();
    // The pooling options tag placed on a convolution.
    wrongTag.operators[0].optionsType = Pool2DOptions;
    Model zeroScale = convRelu();
    zeroScale.tensors[0].quant.scale = {0.0f};
    Model tanhFused = convRelu();
    // Replaces the fourth option field with the value 4 in slot 3, which is reported as a fused
    // TANH.
    tanhFused.operators[0].options[3] = i8(3, 4);
    Model zeroStride = convRelu();
    // A 0 in slot 1 is omitted by the builder and reads back as 0, which is reported as stride_w.
    zeroStride.operators[0].options[1] = i32(1, 0);
    Model readBeforeWrite = classifier();
    // Swapping the classifier's first two operators makes operator 0 read logits before the
    // operator that writes it.
    std::swap(readBeforeWrite.operators[0], readBeforeWrite.operators[1]);
    Model hugeDilation = convRelu();
    // A dilation of 1 << 20 = 1048576 in slot 5.
    hugeDilation.operators[0].options.push_back(i32(5, 1 << 20));
    Model hugeInput = convRelu();
    // An input feature map of 65536 x 65536 x 3.
    hugeInput.tensors[0].shape = {1, 1 << 16, 1 << 16, 3};
    Model badZeroPoint = convRelu();
    // 300 is above the UINT8 range of 0 to 255.
    badZeroPoint.tensors[0].quant.zeroPoint = {300};

    // 6 bytes cannot hold the identifier at bytes 4 to 7, so it is reported missing. 100 bytes
    // hold it but fail verification.
    std::vector<BadFile> const cases = {
        {"empty", {}, "identifier \"TFL3\" missing"},
        {"6 bytes", truncated(6), "identifier \"TFL3\" missing"},
        {"100 bytes", truncated(100), "fails flatbuffer verification"},
        {"half", truncated(good.size() / 2), "fails flatbuffer verification"},
        {"root past the end", withCorruptRootOffset(), "fails flatbuffer verification"},
        {"wrong identifier", wrongId, "identifier \"TFL3\" missing"},
        {"tensor index", write(outOfRange), "operator 0: input tensor index 9999 is out of range (4 tensors)"},
        {"short buffer", write(shortBuffer),
         "tensor 1 \"conv/weights\": constant data has 50 bytes but shape [4, 3, 3, 3] of UINT8 needs 108"},
        {"buffer index", write(badBufferIndex), "tensor 1 \"conv/weights\": buffer index 77 is out of range"},
        {"two subgraphs", write(twoSubgraphs), "the model has 2 subgraphs"},
        {"sparse", write(sparse), "tensor 1 \"conv/weights\": sparse tensors are not supported"},
        {"options tag", write(wrongTag), "options of type 5 do not belong to this operator"},
        {"zero scale", write(zeroScale), "tensor 0 \"input\": scale 0 is not a positive finite number"},
        {"fused tanh", write(tanhFused), "fused activation TANH is not supported"},
        {"zero stride", write(zeroStride), "stride_w 0 is out of range (1 to 32768)"},
        {"huge dilation", write(hugeDilation), "dilation_h_factor 1048576 is out of range"},
        {"huge feature map", write(hugeInput), "is too large for the NPU"},
        {"order", write(readBeforeWrite), "operator 0 reads tensor 3 \"logits\" before any operator produces it"},
        {"zero point", write(badZeroPoint), "tensor 0 \"input\": zero point 300 is out of range for UINT8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each message is matched by substring, and the trace names the case that did not match.
        EXPECT_THAT(refusal(c.bytes), HasSubstr(c.expected));
    }
}

TEST_F(TfliteImport, FailedImportLeavesCompileOptionsUntouched)
{
    Model m = unsupported();
    // Marks the options so that any write by the failed import would show.
    QELM::CompileOptions::GetInstance().framework = "unchanged";
    EXPECT_FALSE(refusal(m).empty());
    EXPECT_EQ(options().framework, "unchanged");
}

TEST_F(TfliteImport, UnalignedBufferImports)
{
    std::vector<uint8_t> const bytes = write(convRelu());
    // Copies the file one byte into a larger vector, so the data starts at an odd address.
    std::vector<uint8_t> shifted(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    ImportResult const r = QELM::tflite::importBuffer(shifted.data() + 1, bytes.size());
    EXPECT_EQ(r.network->layers().size(), 2u);
}

// Every prefix and a few thousand byte flips of each synthetic model either
// import or are refused; none may crash (run under the sanitizers too).
TEST_F(TfliteImport, CorruptedSyntheticModelsNeverCrash)
{
    LogCapture quiet(Logging::kOff);
    // A fixed seed, so the same flips happen on every run.
    std::mt19937 rng(1234);
    for (auto const& [name, bytes] : seedFiles()) {
        SCOPED_TRACE(name);
        // The writer's first object (the empty buffer 0) ends the file, so
        // every strict prefix loses something the model refers to.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            ASSERT_NE(refusal(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)), "") << n << " bytes";
        // Anything but an ImportError escaping fails the test.
        for (int k = 0; k < 300; ++k) {
            std::vector<uint8_t> b = bytes;
            // Three random bytes are overwritten per attempt, with 300 attempts per model.
            for (int flips = 0; flips < 3; ++flips)
                b[rng() % b.size()] = static_cast<uint8_t>(rng());
            // The result is ignored, since both importing and refusing are acceptable.
            refusal(b);
        }
    }
}

} // namespace
