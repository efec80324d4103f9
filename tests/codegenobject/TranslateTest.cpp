// Parameters and operations produced by each translation routine.
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CgTestGraph.h"
#include "LogCapture.h"
#include "Configuration.h"
#include "NPUMemoryData.h"
#include "SocSupport.h"

using namespace cgtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

namespace Op = NPU::Graph::Op;

// Fetches the operation at index from the codegen object and casts it to T; count and kind are
// non-fatal expectations, so a failing case still reports which index had another kind before the
// dereference.
template <typename T>
T const& only(NNGraphCgObject const& cg, std::size_t index = 0)
{
    auto const list = ops(cg);
    EXPECT_GT(list.size(), index);
    // dynamic_cast yields null when the operation is of another class, which the next expectation
    // turns into a readable failure.
    auto const* node = dynamic_cast<T const*>(list.at(index));
    EXPECT_NE(node, nullptr) << "operation " << index << " has another kind";
    return *node;
}

// Each test gets a fresh cg and TestGraph; cases inside a loop build their own NNGraphCgObject so
// one case's registrations cannot show up in the next.
class TranslateTest : public ::testing::Test {
protected:
    // Outputs stay plain unless a case asks otherwise.
    void SetUp() override { Configuration::CODEGEN_UNFLATTEN_OUTPUT = false; }

    // A node with one input map and one output map of the given extents.
    NNGraphNode* unary(std::string const& name, std::string const& type, std::vector<int> const& inShape,
                       std::vector<int> const& outShape,
                       std::shared_ptr<LayerAttr> attr = std::make_shared<BasicAttr>())
    {
        // Only the extents reach the graph node; the feature maps with their ids are attached
        // separately below.
        auto* node = g.add(name, type, {inShape}, outShape, attr);
        // inMap and outMap are overwritten by every call, so a test that builds several nodes
        // compares against the last one built.
        inMap = giveInput(node, NNGraphCgObject::getShape(inShape));
        outMap = giveOutput(node, NNGraphCgObject::getShape(outShape));
        return node;
    }

    NNGraphCgObject cg;
    TestGraph g;
    std::shared_ptr<NNGraphFeatureNode> inMap;
    std::shared_ptr<NNGraphFeatureNode> outMap;
};

// ------------------------------------------------------------------- input

TEST_F(TranslateTest, InputWithoutInputMapRegistersItAndFormatsInPlace)
{
    // Both formats run in turn against the same TestGraph, so nodes from the first pass stay in g
    // while obj is fresh.
    for (std::string const format : {"NO_FORMAT", "RGB888"}) {
        SCOPED_TRACE(format);
        NNGraphCgObject obj;
        obj.setInputFormat(format);
        // An input node with no input maps: only an output map is given, which then has to serve
        // as the network input.
        auto* in = g.add("data", "Input", {}, {1, 3, 8, 8});
        auto map = giveOutput(in, {1, 3, 8, 8});
        obj.addInputGraphNode(in);
        // With no input map, the output map's id is the one registered as network input, and it is
        // the only data node.
        EXPECT_THAT(inputIds(obj), ElementsAre(map->id().value));
        EXPECT_EQ(obj.getDataCount(), 1u);
        EXPECT_EQ(obj.numOutput(), 0u);
        // NO_FORMAT needs no conversion, so no operation is added at all.
        if (format == "NO_FORMAT") {
            EXPECT_EQ(obj.getOpCount(), 0u);
            continue;
        }
        // Any other format becomes a FormatNode that converts the map in place: from and into are
        // the same id, and the operation carries the layer's name.
        auto const& op = only<Op::FormatNode>(obj);
        EXPECT_EQ(op.from(), map->id());
        EXPECT_EQ(op.into(), map->id());
        EXPECT_EQ(op.param().format, format);
        EXPECT_EQ(op.name(), "data");
    }
}

// When the input node has its own input map, that map is the network input and one operation
// copies it into the output map, giving two data nodes.
TEST_F(TranslateTest, InputWithInputMapGetsAnInputOrAFormatOperation)
{
    for (std::string const format : {"NO_FORMAT", "BGR"}) {
        SCOPED_TRACE(format);
        NNGraphCgObject obj;
        obj.setInputFormat(format);
        auto* in = unary("data", "Input", {1, 3, 8, 8}, {1, 3, 8, 8});
        TestGraph::link(in, g.add("c", "ReLU", {{1, 3, 8, 8}}, {1, 3, 8, 8}));
        obj.addInputGraphNode(in);
        EXPECT_THAT(inputIds(obj), ElementsAre(inMap->id().value));
        EXPECT_EQ(obj.getDataCount(), 2u);
        ASSERT_EQ(obj.getOpCount(), 1u);
        Op::Node const& op = *ops(obj)[0];
        EXPECT_EQ(op.from(), inMap->id());
        EXPECT_EQ(op.into(), outMap->id());
        // NO_FORMAT gives a plain InputNode; a named format such as BGR gives a FormatNode
        // carrying it.
        if (format == "NO_FORMAT")
            EXPECT_NE(dynamic_cast<Op::InputNode const*>(&op), nullptr);
        else
            EXPECT_EQ(dynamic_cast<Op::FormatNode const&>(op).param().format, "BGR");
    }
}

// ------------------------------------------------------------- convolution

struct FusedCase {
    // socType set before translation.
    uint32_t soc;
    // Activation merged into the convolution layer.
    NodeLayerType fused;
    // activationType expected in the resulting convolution parameters.
    uint32_t expect;
    // Exact log text expected, without its trailing newline.
    char const* log;
    // Log level that line must carry.
    int level;
};

// On the quantised path the activation type depends on both target and fused activation: soc 1
// with LT_NoActivation gives 11 and the bypass line at level 1, soc 3 with LT_ReLU6 falls back to
// 3 with the unsupported line at level 4, and soc 0 with LT_ReLU gives 3 while logging the LUT
// line at level 4.
TEST_F(TranslateTest, ConvolutionActivationFollowsTargetAndFusedActivation)
{
    FusedCase const cases[] = {
        {1, LT_Unknown, 3, "No FusedActivation type", 4},
        {1, LT_NoActivation, 11, "FusedActivationNone: ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE", 1},
        {2, LT_ReLU, 10, "FusedActivation Relu: ACTIVATION_TYPE_GRELU_RELU_ONDEVICE", 1},
        {3, LT_ReLU6, 3, "Unsupported FusedActivation type", 4},
        {0, LT_Unknown, 3, "No FusedActivation type", 4},
        {0, LT_NoActivation, 3, "FusedActivationNone: ACTIVATION_TYPE_LUT", 1},
        {0, LT_ReLU, 3, "FusedActivationNone: ACTIVATION_TYPE_LUT", 4},
    };
    // The quantised path's fused activations; the fixed-point path's below.
    CompileOptions::GetInstance().inputKind = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.soc) + "/" + std::to_string(c.fused));
        CompileOptions::GetInstance().socType = c.soc;
        NNGraphCgObject obj;
        auto* conv = unary("conv", "Convolution", {1, 3, 8, 8}, {1, 4, 8, 8}, convAttr(3, 4));
        conv->attr().setActivationType(c.fused);
        // A new capture per case, so found can only be set by this case's translation.
        LogCapture log;
        obj.addConvolutionGraphNode(conv);
        EXPECT_EQ(only<Op::ConvolutionNode>(obj).param().activationType, c.expect);
        bool found = false;
        // A record matches only when both its text, newline included, and its level agree.
        for (auto const& r : log.records())
            found = found || (r.text == std::string(c.log) + "\n" && r.level == c.level);
        EXPECT_TRUE(found);
    }
}

// Fixed point: a merged ReLU or PReLU runs on the on-device activation unit;
// SOC0 has only a look-up table and the path has no table, so those and the
// activations that would need one are refused naming the layer.
TEST_F(TranslateTest, FixedPointConvolutionActivationMapsReLUAndPReLUAndRefusesTheRest)
{
    struct Mapped {
        uint32_t soc;
        NodeLayerType fused;
        uint32_t expect;
    } const mapped[] = {
        {1, LT_ReLU, 10}, {3, LT_ReLU, 10}, {2, LT_PReLU, 5}, {1, LT_Unknown, 3}, {0, LT_Unknown, 3},
    };
    for (auto const& c : mapped) {
        SCOPED_TRACE(std::to_string(c.soc) + "/" + std::to_string(c.fused));
        CompileOptions::GetInstance().socType = c.soc;
        NNGraphCgObject obj;
        auto* conv = unary("conv", "Convolution", {1, 3, 8, 8}, {1, 4, 8, 8}, convAttr(3, 4));
        conv->attr().setActivationType(c.fused);
        obj.addConvolutionGraphNode(conv);
        EXPECT_EQ(only<Op::ConvolutionNode>(obj).param().activationType, c.expect);
    }

    struct Refused {
        uint32_t soc;
        char const* type;
        NodeLayerType fused;
        // A substring the exception message must contain, naming why the activation is refused.
        char const* reason;
    } const refused[] = {
        {0, "Convolution", LT_ReLU, "SOC0"},
        {0, "Convolution", LT_PReLU, "SOC0"},
        {1, "Convolution", LT_ReLU6, "look-up table"},
        {2, "Convolution", LT_Sigmoid, "look-up table"},
        {1, "Convolution", LT_Power, "look-up table"},
        {3, "Convolution", LT_AbsVal, "look-up table"},
        // A deconvolution or FC would run these as a ReLU.
        {1, "Deconvolution", LT_Sigmoid, "fixed-point path"},
        {1, "InnerProduct", LT_PReLU, "fixed-point path"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(std::string(c.type) + "/" + std::to_string(c.soc) + "/" + std::to_string(c.fused));
        CompileOptions::GetInstance().socType = c.soc;
        NNGraphCgObject obj;
        std::string const type = c.type;
        // An InnerProduct node needs its own attribute type; the other kinds share a convolution
        // record with 3 input and 4 output channels.
        auto attr = type == "InnerProduct" ? std::shared_ptr<LayerAttr>(std::make_shared<InnerProductAttr>())
                                           : std::shared_ptr<LayerAttr>(convAttr(3, 4));
        auto* node = unary("act7", c.type, {1, 3, 8, 8}, {1, 4, 8, 8}, attr);
        node->attr().setActivationType(c.fused);
        // The refusal must arrive as a runtime_error out of addGraphNode; falling through to the
        // next line marks the case failed.
        try {
            obj.addGraphNode(node);
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            // The message names the layer, its kind in parentheses and the merged activation's
            // type name, so a user can find the offending layer.
            EXPECT_THAT(e.what(), HasSubstr("layer 'act7' (" + type + "): its merged " + layerTypeName(c.fused)));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
        // A refused layer leaves no partial operation behind.
        EXPECT_EQ(obj.getOpCount(), 0u);
    }
}

// Geometry is copied out of the record into the parameters, while kernel, bias, shift, slope and
// slope shift are shared as the same objects.
TEST_F(TranslateTest, ConvolutionTakesTheRecordAndSharesTheData)
{
    auto attr = convAttr(3, 4, 3);
    // Pads map in order to top, bottom, left and right: {1, 2, 3, 4} gives 1, 2, 3 and 4 below.
    attr->pads = {1, 2, 3, 4};
    // Only the last two of the four stride and dilation entries are used, as vertical then
    // horizontal: strides {1, 1, 2, 3} give 2 and 3, dilations {1, 1, 2, 5} give 2 and 5.
    attr->strides = {1, 1, 2, 3};
    attr->dilations = {1, 1, 2, 5};
    attr->padType = "SAME";
    auto* conv = unary("conv", "Convolution", {1, 3, 8, 8}, {1, 4, 4, 3}, attr);
    auto& a = conv->attr();
    a.setKernelData(std::make_shared<NN::Kernel::BinMemoryView<signed char>>(NN::Kernel::Shape(4, 3, 3, 3)));
    a.setBiasData(std::make_shared<NPUBiasMemoryData>());
    a.setShiftData(std::make_shared<NPUShiftMemoryData>());
    a.setSlopeData(std::make_shared<NPUSlopeMemoryData>());
    a.setSlopeShiftData(std::make_shared<NPUShiftMemoryData>());
    a.setInputZeroPoint(7);
    a.setWeightZeroPoint(8);
    a.setOutputZeroPoint(9);

    cg.addConvolutionGraphNode(conv);
    auto const& op = only<Op::ConvolutionNode>(cg);
    auto const& p = dynamic_cast<NNGraphCgConvolutionParam const&>(op.param());
    // The operation id reuses the graph node's id.
    EXPECT_EQ(op.id().value, conv->id());
    EXPECT_EQ(op.from(), inMap->id());
    EXPECT_EQ(op.into(), outMap->id());
    EXPECT_EQ(op.name(), "conv");
    EXPECT_EQ(p.padding.top(), 1u);
    EXPECT_EQ(p.padding.bottom(), 2u);
    EXPECT_EQ(p.padding.left(), 3u);
    EXPECT_EQ(p.padding.right(), 4u);
    EXPECT_TRUE(p.padSame);
    EXPECT_EQ(p.verticalStride, 2u);
    EXPECT_EQ(p.horizontalStride, 3u);
    EXPECT_EQ(p.verticalDilation, 2u);
    EXPECT_EQ(p.horizontalDilation, 5u);
    // Equality of the shared pointers shows the parameters refer to the very buffers set on the
    // attribute.
    EXPECT_EQ(p.kernel, a.kernelData());
    EXPECT_EQ(p.bias, a.biasData());
    EXPECT_EQ(p.shift, a.shiftData());
    EXPECT_EQ(p.slope, a.slopeData());
    EXPECT_EQ(p.slopeShift, a.slopeShiftData());
    EXPECT_EQ(p.getGroupVal(), 1u);
    EXPECT_FALSE(p.isDwConvolution());
    // Zero points only with quantisation type 2.
    EXPECT_EQ(p.getInputZeroPoint(), 0u);
    EXPECT_EQ(p.getWeightZeroPoint(), 0u);
    EXPECT_EQ(p.getOutputZeroPoint(), 0u);

    // The same node translated again into a new object now carries 7, 8 and 9; this setting is
    // left at 2 after the test.
    CompileOptions::GetInstance().quantizationType = 2;
    NNGraphCgObject quantised;
    quantised.addConvolutionGraphNode(conv);
    auto const& q = dynamic_cast<NNGraphCgConvolutionParam const&>(ops(quantised)[0]->param());
    EXPECT_EQ(q.getInputZeroPoint(), 7u);
    EXPECT_EQ(q.getWeightZeroPoint(), 8u);
    EXPECT_EQ(q.getOutputZeroPoint(), 9u);
}

TEST_F(TranslateTest, ConvolutionRecordMissingAPaddingEntryThrowsOutOfRange)
{
    auto* conv = unary("conv", "Convolution", {1, 3, 8, 8}, {1, 4, 8, 8}, convAttr(3, 4));
    // Take the record the translation reads, cut its pads to three entries and install it as the
    // override.
    auto record = conv->attr().getConvolutionParam();
    record->pads = std::make_shared<std::vector<int>>(std::vector<int>{0, 0, 0});
    conv->attr().setConvolutionParamOverride(record);
    // Without the fourth pad entry the translation throws std::out_of_range rather than reading
    // past the vector.
    EXPECT_THROW(cg.addConvolutionGraphNode(conv), std::out_of_range);
}

// Group = the layer's group only when the platform and the layer allow the
// depthwise optimisation and the strides are not both large.
TEST_F(TranslateTest, DepthwiseGroupRule)
{
    struct Case {
        // Value handed to SetSocSupportsDwOpt.
        bool platform;
        char const* framework;
        // Vertical and horizontal stride.
        int sv, sh;
        // Group expected in the convolution parameters.
        uint32_t group;
    } const cases[] = {
        {true, "qcaffe", 1, 1, 32}, {true, "qcaffe", 3, 2, 32}, {true, "qcaffe", 2, 3, 32},
        {true, "qcaffe", 3, 3, 1},  {false, "qcaffe", 1, 1, 1}, {true, "qtensorflow", 1, 1, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.sv) + "x" + std::to_string(c.sh) + " " + c.framework);
        SetSocSupportsDwOpt(c.platform);
        auto attr = convAttr(32, 32, 3);
        attr->group = 32;
        attr->strides = {1, 1, c.sv, c.sh};
        NNGraphCgObject obj;
        auto* conv = unary("dw", "Convolution", {1, 32, 9, 9}, {1, 32, 9, 9}, attr);
        conv->attr().setFramework(c.framework);
        conv->attr().setKernelData(
            std::make_shared<NN::Kernel::BinMemoryView<signed char>>(NN::Kernel::Shape(32, 32, 3, 3)));
        obj.addConvolutionGraphNode(conv);
        EXPECT_EQ(only<Op::ConvolutionNode>(obj).param().getGroupVal(), c.group);
    }
}

// ----------------------------------------------------------- deconvolution

TEST_F(TranslateTest, DeconvolutionWithoutFusedActivationGetsIdentitySlopes)
{
    // With no fused activation the deconvolution gets activation type 0 plus freshly made slope
    // data: value 1 for each of the 16 output channels and a slope shift of 16 zero bytes.
    auto attr = convAttr(8, 16, 2);
    attr->strides = {1, 1, 2, 2};
    auto* deconv = unary("up", "Deconvolution", {1, 8, 4, 4}, {1, 16, 8, 8}, attr);
    cg.addDeconvolutionGraphNode(deconv);
    auto const& p = only<Op::DeconvolutionNode>(cg).param();
    EXPECT_EQ(p.activationType, 0u);
    ASSERT_NE(p.slope, nullptr);
    ASSERT_EQ(p.slope->size(), 16u);
    for (unsigned int c = 0; c < 16; ++c)
        EXPECT_EQ(p.slope->value(c), 1u);
    ASSERT_NE(p.slopeShift, nullptr);
    EXPECT_EQ(p.slopeShift->data(), std::vector<unsigned char>(16, 0));
    EXPECT_EQ(p.verticalStride, 2u);
    EXPECT_EQ(p.horizontalStride, 2u);
}

// When a fused activation and slope data are present, the parameters share that slope object;
// ReLU6 gives 2, PReLU 5, and both ReLU and Sigmoid give 1.
TEST_F(TranslateTest, DeconvolutionWithFusedActivationSharesItsSlopes)
{
    struct Case {
        NodeLayerType fused;
        uint32_t expect;
    } const cases[] = {{LT_ReLU6, 2}, {LT_PReLU, 5}, {LT_ReLU, 1}, {LT_Sigmoid, 1}};
    CompileOptions::GetInstance().inputKind = 1;
    for (auto const& c : cases) {
        NNGraphCgObject obj;
        auto* deconv = unary("up", "Deconvolution", {1, 8, 4, 4}, {1, 16, 8, 8}, convAttr(8, 16, 2));
        deconv->attr().setActivationType(c.fused);
        deconv->attr().setSlopeData(std::make_shared<NPUSlopeMemoryData>());
        obj.addDeconvolutionGraphNode(deconv);
        auto const& p = only<Op::DeconvolutionNode>(obj).param();
        EXPECT_EQ(p.activationType, c.expect);
        EXPECT_EQ(p.slope, deconv->attr().slopeData());
    }
}

// --------------------------------------------------------- fully connected

TEST_F(TranslateTest, FullyConnectedOnSoc0ReadsItsInputAndStillDrawsAnId)
{
    CompileOptions::GetInstance().inputKind = 1;
    auto* fc = unary("fc", "InnerProduct", {1, 256, 1, 1}, {1, 10});
    fc->attr().setActivationType(LT_PReLU);
    fc->attr().setKernelData(std::make_shared<NN::Kernel::BinMemoryView<signed char>>(NN::Kernel::Shape(10, 256, 1, 1)));
    // getNewDataId consumes an id itself, so probing before and after brackets the translation.
    uint32_t const before = NNGraphCgObject::getNewDataId().value;
    cg.addInnerProductGraphNode(fc);
    // The two probes differ by 2, so the translation drew exactly one id although it registered no
    // extra map: the single operation still reads inMap directly.
    EXPECT_EQ(NNGraphCgObject::getNewDataId().value, before + 2);
    auto const& op = only<Op::FCNode>(cg);
    EXPECT_EQ(cg.getOpCount(), 1u);
    EXPECT_EQ(op.from(), inMap->id());
    EXPECT_EQ(op.into(), outMap->id());
    auto const& p = dynamic_cast<NNGraphCgFCParam const&>(op.param());
    // A fused PReLU gives 5; the kernel comes through as the same raw pointer, and no bias set on
    // the node leaves it null.
    EXPECT_EQ(p.getActivationType(), 5u);
    EXPECT_EQ(p.getKernelData(), fc->attr().kernelData().get());
    EXPECT_EQ(p.getBiasData(), nullptr);
    EXPECT_EQ(p.verticalStride, 1u);
    EXPECT_EQ(p.horizontalStride, 1u);
}

TEST_F(TranslateTest, FullyConnectedOnDeviceReadsAnUnflattenedCopy)
{
    CompileOptions::GetInstance().socType = 1;
    auto* fc = unary("fc", "InnerProduct", {1, 256, 2, 2}, {1, 10});
    // The probe consumes one id, so the copy the translation makes receives the one after it.
    uint32_t const copyId = NNGraphCgObject::getNewDataId().value + 1;
    // On soc 1 the input is first unflattened into that copy and the fully connected operation
    // reads the copy, giving two operations in that order.
    cg.addInnerProductGraphNode(fc);
    ASSERT_EQ(cg.getOpCount(), 2u);
    auto const& unflatten = only<Op::UnflattenNode>(cg, 0);
    // The extra operation is named after the layer with "_unflatten" appended.
    EXPECT_EQ(unflatten.name(), "fc_unflatten");
    EXPECT_EQ(unflatten.from(), inMap->id());
    EXPECT_EQ(unflatten.into().value, copyId);
    EXPECT_EQ(unflatten.param().axis, 1);
    EXPECT_EQ(unflatten.param().endAxis, -1);
    auto const& copy = dynamic_cast<NPU::Graph::Data::FeatureNode const&>(cg.getDataNode(DataID(copyId)));
    // The copy keeps the input's extents but has the fifth shape flag set.
    EXPECT_EQ(copy.shape(), NN::Feature::Shape(1, 256, 2, 2, true));
    auto const& op = only<Op::FCNode>(cg, 1);
    EXPECT_EQ(op.from().value, copyId);
    EXPECT_EQ(op.name(), "fc");
    EXPECT_EQ(op.param().activationType, 0u);
}

TEST_F(TranslateTest, FullyConnectedOnUnknownTargetIsRejected)
{
    // socType 4 is outside the targets handled, so translation throws and registers no operation.
    CompileOptions::GetInstance().socType = 4;
    auto* fc = unary("fc", "InnerProduct", {1, 256, 1, 1}, {1, 10});
    EXPECT_THROW(cg.addInnerProductGraphNode(fc), std::runtime_error);
    EXPECT_EQ(cg.getOpCount(), 0u);
}

// ----------------------------------------------------------------- pooling

TEST_F(TranslateTest, PoolingTypeKernelPaddingStridesAndZeroPoint)
{
    // Pool type depends on method and framework: MaxPool 1 and AvgPool 2 under qtensorflow, while
    // L2Pool gives 0 under qtensorflow but 1 under qcaffe.
    struct Case {
        char const* method;
        char const* framework;
        uint32_t poolType;
    } const cases[] = {
        {"MaxPool", "qtensorflow", 1}, {"AvgPool", "qtensorflow", 2}, {"L2Pool", "qtensorflow", 0},
        {"L2Pool", "qcaffe", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.framework);
        auto attr = std::make_shared<PoolAttr>();
        attr->poolType = c.method;
        // Only the last two kernel entries are used: height 3, width 2.
        attr->kernel = {1, 1, 3, 2};
        // Pads follow the convolution order, so entry 0 is top and entry 2 is left.
        attr->pads = {1, 0, 2, 0};
        attr->strides = {1, 1, 2, 1};
        NNGraphCgObject obj;
        auto* pool = unary("pool", "Pooling", {1, 8, 8, 8}, {1, 8, 4, 8}, attr);
        pool->attr().setFramework(c.framework);
        pool->attr().setInputZeroPoint(5);
        obj.addPoolingGraphNode(pool);
        auto const& p = dynamic_cast<NNGraphCgPoolingParam const&>(only<Op::PoolingNode>(obj).param());
        EXPECT_EQ(p.getPoolType(), c.poolType);
        EXPECT_EQ(p.getKernelShape().height, 3u);
        EXPECT_EQ(p.getKernelShape().width, 2u);
        EXPECT_EQ(p.getPaddingShape().top(), 1u);
        EXPECT_EQ(p.getPaddingShape().left(), 2u);
        EXPECT_EQ(p.getVerticalStride(), 2u);
        EXPECT_EQ(p.getHorizontalStride(), 1u);
        // The input zero point of 5 is not carried in these cases; it appears only once
        // quantizationType is 2, below.
        EXPECT_EQ(p.getZeroPoint(), 0u);
    }
    CompileOptions::GetInstance().quantizationType = 2;
    auto attr = std::make_shared<PoolAttr>();
    attr->poolType = "MaxPool";
    auto* pool = unary("pool", "Pooling", {1, 8, 8, 8}, {1, 8, 8, 8}, attr);
    pool->attr().setInputZeroPoint(5);
    cg.addPoolingGraphNode(pool);
    EXPECT_EQ(only<Op::PoolingNode>(cg).param().zeroPoint, 5u);
}

// ------------------------------------------------------------------ concat

TEST_F(TranslateTest, ConcatFeedingOnlyAnotherConcatRegistersNothing)
{
    // A Concat whose only consumer is another Concat: translating it registers no data and no
    // operation, only a log line naming it.
    auto* inner = g.add("inner", "Concat", {{1, 4, 8, 8}, {1, 4, 8, 8}}, {1, 8, 8, 8});
    giveOutput(inner, {1, 8, 8, 8});
    auto* outer = g.add("outer", "Concat", {{1, 8, 8, 8}, {1, 8, 8, 8}}, {1, 16, 8, 8});
    TestGraph::link(inner, outer);
    LogCapture log;
    cg.addConcatGraphNode(inner);
    EXPECT_EQ(cg.getDataCount(), 0u);
    EXPECT_EQ(cg.getOpCount(), 0u);
    EXPECT_TRUE(log.contains("addConcatGraphNode Node Name inner"));

    // The outer Concat has no Concat consumer, so its output map becomes a network output.
    auto outerMap = giveOutput(outer, {1, 16, 8, 8});
    cg.addConcatGraphNode(outer);
    EXPECT_EQ(cg.getDataCount(), 1u);
    EXPECT_THAT(outputIds(cg), ElementsAre(outerMap->id().value));
}

// A Concat with a PriorBox among its inputs gets its output copied through an InputNode into a new
// map; that copy, not the original map, is registered as network output.
TEST_F(TranslateTest, ConcatBehindAPriorBoxIsCopiedAndTheCopyIsTheOutput)
{
    auto* box = g.add("box", "PriorBox", {{1, 8, 4, 4}, {1, 3, 32, 32}}, {1, 2, 128, 1});
    auto* conv = g.add("loc", "Convolution", {{1, 8, 4, 4}}, {1, 2, 128, 1}, convAttr(8, 16));
    auto* concat = g.add("mbox", "Concat", {{1, 2, 128, 1}, {1, 2, 128, 1}}, {1, 2, 256, 1});
    TestGraph::link(conv, concat);
    TestGraph::link(box, concat);
    auto map = giveOutput(concat, {1, 2, 256, 1});
    // The probe consumes one id, so the copy gets the next one.
    uint32_t const copyId = NNGraphCgObject::getNewDataId().value + 1;
    cg.addConcatGraphNode(concat);
    // The second call finds the Concat already registered and adds nothing, leaving one operation
    // and two data nodes.
    cg.addConcatGraphNode(concat);  // already registered: nothing more

    ASSERT_EQ(cg.getOpCount(), 1u);
    auto const& op = only<Op::InputNode>(cg);
    EXPECT_EQ(op.from(), map->id());
    EXPECT_EQ(op.into().value, copyId);
    EXPECT_EQ(op.name(), "mbox");
    EXPECT_EQ(cg.getDataCount(), 2u);
    // The copy keeps the extents {1, 2, 256, 1} with the fifth shape flag set.
    EXPECT_EQ(dynamic_cast<NPU::Graph::Data::FeatureNode const&>(cg.getDataNode(DataID(copyId))).shape(),
              NN::Feature::Shape(1, 2, 256, 1, true));
    EXPECT_THAT(outputIds(cg), ElementsAre(copyId));
}

// ------------------------------------------------------- eltwise, reshape

TEST_F(TranslateTest, EltwiseOperationNumberPassesUnchanged)
{
    // The operation name maps to Add 0, Multiply 1, Maximum 2; the first input map becomes from
    // and the second from2.
    struct Case {
        char const* name;
        uint32_t op;
    } const cases[] = {{"Add", 0}, {"Multiply", 1}, {"Maximum", 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto attr = std::make_shared<EltwiseAttr>();
        attr->operation = c.name;
        NNGraphCgObject obj;
        auto* sum = g.add("sum", "Eltwise", {{1, 4, 2, 2}, {1, 4, 2, 2}}, {1, 4, 2, 2}, attr);
        auto a = giveInput(sum, {1, 4, 2, 2});
        auto b = giveInput(sum, {1, 4, 2, 2});
        giveOutput(sum, {1, 4, 2, 2});
        sum->attr().setMultipleInputData(std::make_shared<NPUMultipleInputMemoryData>());
        obj.addElemtWiseGraphNode(sum);
        auto const& op = only<Op::EltwiseNode>(obj);
        EXPECT_EQ(static_cast<uint32_t>(op.param().eltOp), c.op);
        EXPECT_EQ(op.from(), a->id());
        EXPECT_EQ(op.from2(), b->id());
        // The multiple-input data is shared, not rebuilt.
        EXPECT_EQ(op.param().multipleInput, sum->attr().multipleInputData());
    }
    auto attr = std::make_shared<EltwiseAttr>();
    // Subtract has no mapping, so translation throws and nothing is registered.
    attr->operation = "Subtract";
    auto* sub = g.add("sub", "Eltwise", {{1, 4, 2, 2}, {1, 4, 2, 2}}, {1, 4, 2, 2}, attr);
    giveInput(sub, {1, 4, 2, 2});
    giveInput(sub, {1, 4, 2, 2});
    giveOutput(sub, {1, 4, 2, 2});
    EXPECT_THROW(cg.addElemtWiseGraphNode(sub), std::runtime_error);
    EXPECT_EQ(cg.getOpCount(), 0u);
}

TEST_F(TranslateTest, ReshapeDims)
{
    // Two dims are padded with 1s to four, {1, 10} giving (1, 10, 1, 1, false); four dims pass as
    // they are; axis stays 0 and numAxes -1 either way.
    struct Case {
        std::vector<int> dims;
        NN::Feature::Shape shape;
    } const cases[] = {{{1, 10}, {1, 10, 1, 1, false}}, {{2, 3, 4, 5}, {2, 3, 4, 5, false}}};
    for (auto const& c : cases) {
        auto attr = std::make_shared<ReshapeAttr>();
        attr->dims = c.dims;
        NNGraphCgObject obj;
        obj.addReshapeGraphNode(unary("r", "Reshape", {1, 10, 1, 1}, {1, 10}, attr));
        auto const& p = dynamic_cast<NNGraphCgReshapeParam const&>(only<Op::ReshapeNode>(obj).param());
        EXPECT_EQ(p.getShape(), c.shape);
        EXPECT_EQ(p.axis, 0);
        EXPECT_EQ(p.numAxes, -1);
    }
    auto attr = std::make_shared<ReshapeAttr>();
    // Three dims are neither 2 nor 4, so translation throws with this exact message.
    attr->dims = {1, 2, 5};
    try {
        cg.addReshapeGraphNode(unary("r", "Reshape", {1, 10, 1, 1}, {1, 10}, attr));
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "ERROR: the number of shape dimension should be 2 or 4.");
    }
}

// -------------------------------------------------------------- activation

TEST_F(TranslateTest, GenericActivationNumbers)
{
    // Through the dispatch, which returns 0 on success: Sigmoid 2, TanH 0, Power 1, ReLU6 3; the
    // fractional length data is shared with the node.
    struct Case {
        char const* type;
        uint32_t act;
    } const cases[] = {{"Sigmoid", 2}, {"TanH", 0}, {"Power", 1}, {"ReLU6", 3}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        NNGraphCgObject obj;
        auto* node = unary("act", c.type, {1, 4, 2, 2}, {1, 4, 2, 2});
        // Through the dispatch: ReLU6 is generic on SOC0 only.
        ASSERT_EQ(obj.addGraphNode(node), 0u);
        auto const& op = only<Op::ActivationNode>(obj);
        EXPECT_EQ(static_cast<uint32_t>(op.param().actType), c.act);
        EXPECT_EQ(op.param().fractionalLength, node->attr().fractionalLengthData());
    }
}

// ReLU on soc 0 and ReLU6 on soc 1 become a 1x1 convolution whose kernel is the 64x64 identity,
// with zero bias and padding, unit slopes and strides, activation type 1 for ReLU and 2 for ReLU6.
TEST_F(TranslateTest, RectifiersBecomeAnIdentityConvolutionAndRewriteTheNode)
{
    struct Case {
        char const* type;
        uint32_t soc;
        uint32_t act;
    } const cases[] = {{"ReLU", 0, 1}, {"ReLU6", 1, 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        CompileOptions::GetInstance().socType = c.soc;
        // With 16-bit data each channel takes two shift bytes, hence 128 shift bytes for 64
        // channels.
        CompileOptions::GetInstance().dataBitWidth = 16;
        NNGraphCgObject obj;
        auto* relu = unary("relu", c.type, {1, 64, 4, 4}, {1, 64, 4, 4});
        ASSERT_EQ(obj.addGraphNode(relu), 0u);

        auto const& op = only<Op::ConvolutionNode>(obj);
        auto const& p = op.param();
        EXPECT_EQ(p.activationType, c.act);
        EXPECT_EQ(op.from(), inMap->id());
        EXPECT_EQ(op.into(), outMap->id());
        ASSERT_NE(p.kernel, nullptr);
        EXPECT_EQ(p.kernel->shape(), NN::Kernel::Shape(64, 64, 1, 1));
        // Counts every off-identity entry so the 4096 checks end in one expectation.
        int wrong = 0;
        for (unsigned int o = 0; o < 64; ++o)
            for (unsigned int i = 0; i < 64; ++i)
                wrong += p.kernel->at(o, i, 0, 0) != (o == i ? 1 : 0);
        EXPECT_EQ(wrong, 0);
        ASSERT_EQ(p.bias->size(), 64u);
        ASSERT_EQ(p.slope->size(), 64u);
        for (unsigned int c = 0; c < 64; ++c) {
            EXPECT_EQ(p.bias->value(c), 0u);
            EXPECT_EQ(p.slope->value(c), 1u);
        }
        EXPECT_EQ(p.shift->data(), std::vector<unsigned char>(128, 0));  // 64 x 16/8
        EXPECT_EQ(p.slopeShift->data(), std::vector<unsigned char>(64, 0));
        EXPECT_EQ(p.verticalStride, 1u);
        EXPECT_EQ(p.horizontalDilation, 1u);
        EXPECT_EQ(p.padding.top() + p.padding.bottom() + p.padding.left() + p.padding.right(), 0u);

        // The node is now that convolution.
        auto& a = relu->attr();
        // The graph node is rewritten in place to that convolution, sharing the same buffers, with
        // a record of zero pads, unit strides and output depth 64.
        EXPECT_EQ(a.type(), LT_Convolution);
        EXPECT_EQ(a.kernelData(), p.kernel);
        EXPECT_EQ(a.biasData(), p.bias);
        EXPECT_EQ(a.shiftData(), p.shift);
        EXPECT_EQ(a.slopeData(), p.slope);
        EXPECT_EQ(a.slopeShiftData(), p.slopeShift);
        auto const record = a.getConvolutionParam();
        EXPECT_EQ(*record->pads, (std::vector<int>{0, 0, 0, 0}));
        EXPECT_EQ(*record->strides, (std::vector<int>{1, 1, 1, 1}));
        EXPECT_EQ(record->outputDepth, 64);
    }
}

// Quantised, the identity convolution is the model's ReLU: x − zx rescaled
// by input scale / output scale, at the output zero point, clamped there.
TEST_F(TranslateTest, QuantisedRectifiersCarryTheirZeroPointsAndRescale)
{
    // Both rectifiers on both targets become activation type 1 carrying input zero point 100,
    // output zero point 20 and weight zero point 0.
    CompileOptions::GetInstance().inputKind = 1;
    CompileOptions::GetInstance().quantizationType = 2;
    for (uint32_t soc : {0u, 1u}) {
        for (char const* type : {"ReLU", "ReLU6"}) {
            SCOPED_TRACE(std::string(type) + " SOC " + std::to_string(soc));
            CompileOptions::GetInstance().socType = soc;
            auto attr = std::make_shared<BasicAttr>();
            // ReLU6 tops out at 20 + round(6 / 0.02) = 320 > 255: the saturation is its clamp.
            attr->input = {{0.1f}, {100}};
            attr->output = {{0.02f}, {20}};
            NNGraphCgObject obj;
            ASSERT_EQ(obj.addGraphNode(unary("relu", type, {1, 4, 2, 2}, {1, 4, 2, 2}, attr)), 0u);
            auto const& p = only<Op::ConvolutionNode>(obj).param();
            EXPECT_EQ(p.activationType, 1u);
            EXPECT_EQ(p.inputZeroPoint, 100u);
            EXPECT_EQ(p.outputZeroPoint, 20u);
            EXPECT_EQ(p.weightZeroPoint, 0u);
            // 0.1 / 0.02 = 5 = 1280 / 2^8.
            ASSERT_EQ(p.slope->size(), 4u);
            EXPECT_EQ(p.slope->value(3), 1280u);
            EXPECT_EQ(p.slopeShift->data(), std::vector<unsigned char>(4, 8));
        }
    }
}

TEST_F(TranslateTest, RectifiersTheNpuCannotComputeAreRefusedNamingTheLayer)
{
    // Each case must be refused with the layer name in double quotes and the reason somewhere in
    // the message.
    struct Case {
        char const* what;
        char const* type;
        uint32_t inputKind;
        float outScale;
        char const* reason;
    } const cases[] = {
        {"PReLU, fixed point", "PReLU", 0, 0.1f, "PReLU"},
        {"PReLU, quantised", "PReLU", 1, 0.1f, "PReLU"},
        // 20 + round(6 / 0.1) = 80: the clamp at 80 has no place on the NPU.
        {"ReLU6 below the byte's top", "ReLU6", 1, 0.1f, "ReLU6"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CompileOptions::GetInstance().inputKind = c.inputKind;
        CompileOptions::GetInstance().quantizationType = 2;
        CompileOptions::GetInstance().socType = 1;
        auto attr = std::make_shared<BasicAttr>();
        attr->input = {{0.1f}, {100}};
        attr->output = {{c.outScale}, {20}};
        NNGraphCgObject obj;
        auto* node = unary("act7", c.type, {1, 4, 2, 2}, {1, 4, 2, 2}, attr);
        try {
            obj.addGraphNode(node);
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"act7\""));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
}

TEST_F(TranslateTest, LastReLUWith1001ChannelsIsUnflattenedAsAConvolution)
{
    // A ReLU with 1001 channels whose output map has the fifth shape flag set, replacing the plain
    // one unary attached.
    auto* relu = unary("logits", "ReLU", {1, 1001, 1, 1}, {1, 1001, 1, 1});
    outMap = nullptr;
    relu->attr().outDataNodes().clear();
    auto out = giveOutput(relu, {1, 1001, 1, 1, true});
    // Even with CODEGEN_UNFLATTEN_OUTPUT false from SetUp, the translation emits the convolution
    // then an unflatten reading its map.
    cg.addGraphNode(relu);
    ASSERT_EQ(cg.getOpCount(), 2u);
    only<Op::ConvolutionNode>(cg, 0);
    EXPECT_EQ(only<Op::UnflattenNode>(cg, 1).from(), out->id());
    ASSERT_EQ(cg.numOutput(), 1u);
    // The single network output is not that flagged map, so it is the unflattened result.
    EXPECT_NE(cg.getOutputID(0), out->id());
}

TEST_F(TranslateTest, UnflattenRoutine)
{
    // Calling the routine directly: the unflatten reads inMap and writes outMap with axis 1 and
    // endAxis -1.
    auto* node = unary("u", "Flatten", {1, 4, 2, 2}, {1, 16});
    cg.addUnflattenGraphNode(node);
    auto const& op = only<Op::UnflattenNode>(cg);
    EXPECT_EQ(op.from(), inMap->id());
    EXPECT_EQ(op.into(), outMap->id());
    EXPECT_EQ(op.param().axis, 1);
    EXPECT_EQ(op.param().endAxis, -1);
}

// ------------------------------------------------- kinds without parameters

TEST_F(TranslateTest, KindsWithoutParametersEndInTheAttributeException)
{
    struct Case {
        char const* type;
        int inputs;
        char const* message;
        // Permute registers three maps and one operation, the layout copy, before throwing; the
        // other kinds register only their inputs and output.
        unsigned int dataAfter;  // maps registered before the request
    } const cases[] = {
        {"Crop", 2, "ERROR: QTF crop param doesn't support", 2},
        {"Flatten", 1, "ERROR: QTF flatten param doesn't support", 1},
        {"Slice", 1, "ERROR: QTF slice param doesn't support", 1},
        // input, its layout copy and the output
        {"Permute", 1, "ERROR: QTF permute param doesn't support", 3},
        {"PriorBox", 2, "ERROR: QTF priorbox param doesn't support", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        NNGraphCgObject obj;
        std::vector<std::vector<int>> inShapes(c.inputs, std::vector<int>{1, 4, 2, 2});
        auto* node = g.add("n", c.type, inShapes, {1, 4, 2, 2});
        for (int i = 0; i < c.inputs; ++i)
            giveInput(node, {1, 4, 2, 2});
        giveOutput(node, {1, 4, 2, 2});
        try {
            obj.addGraphNode(node);
            FAIL() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The exception message is also stored as the failure reason, together with the layer's
        // name and type.
        EXPECT_EQ(obj.getDataCount(), c.dataAfter);
        EXPECT_EQ(obj.getOpCount(), std::string(c.type) == "Permute" ? 1u : 0u);
        ASSERT_TRUE(obj.failure().has_value());
        EXPECT_EQ(obj.failure()->layerName, "n");
        EXPECT_EQ(obj.failure()->layerType, c.type);
        EXPECT_EQ(obj.failure()->reason, c.message);
    }
}

// ---------------------------------------------------------------- dispatch

TEST_F(TranslateTest, DispatchRefusesNullAndUnsupportedNodes)
{
    {
        LogCapture log;
        // A null node returns 3 and logs exactly one level-4 line, and the failure records that
        // result.
        EXPECT_EQ(cg.addGraphNode(nullptr), 3u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR: fail to add graph node to NNGraphCgObject"});
        EXPECT_EQ(log.records()[0].level, 4);
        ASSERT_TRUE(cg.failure().has_value());
        EXPECT_EQ(cg.failure()->result, 3u);
    }
    auto* softmax = unary("prob", "Softmax", {1, 10}, {1, 10});
    LogCapture log;
    // Softmax returns 4, logs the unsupported line, registers nothing, and the failure records the
    // node's id, name, type string and LT_Softmax.
    EXPECT_EQ(cg.addGraphNode(softmax), 4u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR: fail to add graph node to NNGraphCgObject because of non-supported operations"});
    EXPECT_EQ(cg.getDataCount(), 0u);
    EXPECT_EQ(cg.getOpCount(), 0u);
    ASSERT_TRUE(cg.failure().has_value());
    EXPECT_EQ(cg.failure()->result, 4u);
    EXPECT_EQ(cg.failure()->nodeId, softmax->id());
    EXPECT_EQ(cg.failure()->layerName, "prob");
    EXPECT_EQ(cg.failure()->layerType, "Softmax");
    EXPECT_EQ(cg.failure()->nodeType, LT_Softmax);
}

} // namespace
