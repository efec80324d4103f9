/*
 * Tests how NNGraphAttribute turns a layer's type name and attribute object into typed parameter
 * records: type lookup, copy sharing, convolution, pooling, eltwise, reshape and blob records,
 * unsupported requests, depthwise detection and its internal assertions. Each test builds a layer
 * with layerOf, wraps it in an NNGraphAttribute and inspects the record or answer it returns.
 * Cases that depend on CompileOptions::shapeLayout set it under their own ProcessStateGuard, so
 * each case starts from the same options. Death tests match the text of the assertion that fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "GraphFixture.h"
#include "LogCapture.h"
#include "NNGraphAttribute.h"

using namespace QELM;
using namespace QELM::testing;
using ::testing::ElementsAre;

namespace {

// Builds a layer named "L" with the single output "y", reading the given inputs ("x" by default);
// tests that need blob shapes fill _shapeMap under those two names.
std::shared_ptr<NNLayer> layerOf(std::string const& type, std::shared_ptr<LayerAttr> attr = nullptr,
                                 std::vector<std::string> inputs = {"x"})
{
    // A missing attribute becomes a BasicAttr, so every wrapped layer has a non-null attribute
    // object.
    if (!attr)
        attr = std::make_shared<BasicAttr>();
    return std::make_shared<NNLayer>("L", type, inputs, std::vector<std::string>{"y"}, attr);
}

// Kernel view that answers only its shape; every element reads 0. The depthwise tests look at the
// kernel's shape alone, so setKernelData gets this instead of real weights.
class FakeKernel : public NN::Kernel::View<signed char> {
public:
    explicit FakeKernel(NN::Kernel::Shape shape) : _shape(shape) {}
    NN::Kernel::Shape const& shape() const override { return _shape; }
    signed char at(unsigned int, unsigned int, unsigned int, unsigned int) const override { return 0; }

private:
    NN::Kernel::Shape _shape;
};

} // namespace

// Type names match whatever their case ("convolution", "RELU6"), and an unmatched name gives
// LT_Unknown. A default-constructed attribute has no type, an empty framework, no param and
// returns nullptr for any python param name.
TEST(Attribute, TypeFromTheLayersTypeNameIgnoringCase)
{
    EXPECT_EQ(NNGraphAttribute(layerOf("convolution")).type(), LT_Convolution);
    EXPECT_EQ(NNGraphAttribute(layerOf("RELU6")).type(), LT_ReLU6);
    EXPECT_EQ(NNGraphAttribute(layerOf("ReLU7")).type(), LT_Unknown);
    NNGraphAttribute fromLayer(layerOf("Pooling"));
    EXPECT_EQ(fromLayer.framework(), "qtensorflow");
    EXPECT_TRUE(fromLayer.hasParam());
    EXPECT_FALSE(fromLayer.hasActivation());
    NNGraphAttribute empty;
    EXPECT_EQ(empty.type(), LT_Unknown);
    EXPECT_EQ(empty.framework(), "");
    EXPECT_FALSE(empty.hasParam());
    EXPECT_EQ(empty.getPythonParamByName("anything"), nullptr);
}

// A copy shares what the original points to: kernel, out data nodes and layer compare equal as
// pointers rather than being duplicated.
TEST(Attribute, CopySharesPointedToObjects)
{
    NNGraphAttribute a(layerOf("Convolution", std::make_shared<ConvAttr>()));
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(1, 1, 1, 1)));
    a.outDataNodes().push_back(std::make_shared<NNGraphFeatureNode>(NPU::Graph::Data::ID(7), NN::Feature::Shape()));
    NNGraphAttribute copy(a);
    EXPECT_EQ(copy.kernelData(), a.kernelData());
    EXPECT_EQ(copy.getFirstOutDataNodes(), a.getFirstOutDataNodes());
    EXPECT_EQ(copy.layer(), a.layer());
}

// Layout 0 stores strides and dilations as N,C,H,W and layout 1 as N,H,W,C, yet the record always
// comes out in N,C,H,W: layout 1's strides {1,2,3,1} become {1,1,2,3}, while pads are passed
// through unchanged.
TEST(Attribute, ConvolutionRecordInNCHWUnderBothLayouts)
{
    struct Case {
        uint32_t layout;
        std::vector<int> storedStrides, storedDilations;
    };
    // The same H stride 2, W stride 3, H dilation 4, W dilation 5 stored both ways.
    for (Case const& c : {Case{0, {1, 1, 2, 3}, {1, 1, 4, 5}}, Case{1, {1, 2, 3, 1}, {1, 4, 5, 1}}}) {
        ProcessStateGuard guard;  // each case from the same options
        CompileOptions::GetInstance().shapeLayout = c.layout;
        auto conv = std::make_shared<ConvAttr>();
        conv->strides = c.storedStrides;
        conv->dilations = c.storedDilations;
        conv->pads = {1, 2, 3, 4};
        conv->outputChannels = 32;
        conv->group = 4;
        // Only the exact string "SAME" sets padSame; the lower-case case after the loop shows
        // "same" does not.
        conv->padType = "SAME";
        // A non-empty biasBlob name is what makes biasTerm true.
        conv->biasBlob = "b";
        auto p = NNGraphAttribute(layerOf("Convolution", conv)).getConvolutionParam();
        EXPECT_THAT(*p->strides, ElementsAre(1, 1, 2, 3)) << "layout " << c.layout;
        EXPECT_THAT(p->dilations, ElementsAre(1, 1, 4, 5)) << "layout " << c.layout;
        EXPECT_THAT(*p->pads, ElementsAre(1, 2, 3, 4));
        EXPECT_EQ(p->outputDepth, 32);
        EXPECT_EQ(p->group, 4);
        EXPECT_TRUE(p->biasTerm);
        EXPECT_TRUE(p->padSame);
        EXPECT_FALSE(p->synthetic);
        EXPECT_EQ(p->reserved1, 0);
        EXPECT_EQ(p->reserved2, 0);
    }
    // Default fields apart from padType, so the lower-case "same" alone decides padSame.
    auto conv = std::make_shared<ConvAttr>();
    conv->padType = "same";
    EXPECT_FALSE(NNGraphAttribute(layerOf("Convolution", conv)).getConvolutionParam()->padSame);
}

// Without an override each call builds a new record, so two calls return different pointers; after
// setConvolutionParamOverride every call returns that very object.
TEST(Attribute, ConvolutionOverrideIsReturnedItself)
{
    NNGraphAttribute a(layerOf("Convolution", std::make_shared<ConvAttr>()));
    auto fresh1 = a.getConvolutionParam();
    EXPECT_NE(fresh1, a.getConvolutionParam());
    auto override = std::make_shared<NNGraphConvolutionParam>();
    a.setConvolutionParamOverride(override);
    EXPECT_EQ(a.getConvolutionParam(), override);
    EXPECT_EQ(a.getConvolutionParam(), override);
}

TEST(Attribute, PoolingRecordUnderBothLayouts)
{
    struct Case {
        uint32_t layout;
        std::vector<int> kernel, strides, inShape;
        std::string method;
        uint32_t expectedMethod;
        int expectedGlobal;
    };
    // Method codes are AvgPool 1, MaxPool 0 and L2Pool 4. Pooling is global only in the average
    // cases, whose 7x7 kernel covers the whole 7x7 input; the 14x14 inputs give global 0. Kernel H
    // and W are read in the layout's own order, so both layouts give 7 and 7.
    std::vector<Case> const cases = {
        // 7x7 average pooling over a 7x7 input is global.
        {0, {1, 1, 7, 7}, {1, 1, 2, 3}, {1, 32, 7, 7}, "AvgPool", 1, 1},
        {1, {1, 7, 7, 1}, {1, 2, 3, 1}, {1, 7, 7, 32}, "AvgPool", 1, 1},
        {0, {1, 1, 7, 7}, {1, 1, 2, 3}, {1, 32, 14, 14}, "MaxPool", 0, 0},
        {1, {1, 7, 7, 1}, {1, 2, 3, 1}, {1, 14, 14, 32}, "L2Pool", 4, 0},
    };
    for (auto const& c : cases) {
        ProcessStateGuard guard;  // each case from the same options
        CompileOptions::GetInstance().shapeLayout = c.layout;
        auto pool = std::make_shared<PoolAttr>();
        pool->kernel = c.kernel;
        pool->strides = c.strides;
        pool->pads = {0, 1, 2, 3};
        pool->poolType = c.method;
        auto layer = layerOf("Pooling", pool);
        // The input shape is stored under the layer's input name "x", ordered like the case's
        // layout.
        layer->_shapeMap["x"] = c.inShape;
        auto p = NNGraphAttribute(layer).getPoolingParam();
        EXPECT_EQ(p->kernelH, 7);
        EXPECT_EQ(p->kernelW, 7);
        EXPECT_THAT(*p->strides, ElementsAre(1, 1, 2, 3)) << c.method;
        EXPECT_THAT(*p->pads, ElementsAre(0, 1, 2, 3));
        EXPECT_EQ(p->method, c.expectedMethod) << c.method;
        EXPECT_EQ(p->global, c.expectedGlobal) << c.method << " layout " << c.layout;
    }
}

TEST(Attribute, EltwiseAndReshapeRecords)
{
    struct Case {
        char const* op;
        uint32_t expected;
    };
    // Codes are "Add" 0, "Multiply" 1 and "Maximum" 2; "add" in lower case and the unlisted "Sub"
    // both give 3, so matching is case-sensitive.
    for (Case c : {Case{"Add", 0}, Case{"Multiply", 1}, Case{"Maximum", 2}, Case{"add", 3}, Case{"Sub", 3}}) {
        auto elt = std::make_shared<EltwiseAttr>();
        elt->operation = c.op;
        EXPECT_EQ(NNGraphAttribute(layerOf("Eltwise", elt)).getEltwiseParam()->operation, c.expected) << c.op;
    }
    auto reshape = std::make_shared<ReshapeAttr>();
    // The reshape record copies dims as stored, -1 included, with axis 0 and numAxes -1.
    reshape->dims = {1, -1, 4};
    auto r = NNGraphAttribute(layerOf("Reshape", reshape)).getReshapeParam();
    EXPECT_THAT(*r->dims, ElementsAre(1, -1, 4));
    EXPECT_EQ(r->axis, 0);
    EXPECT_EQ(r->numAxes, -1);
}

// Weights are shaped output, input/group, kernel H, kernel W: 64, 16/2 = 8, 3, 5, so count is
// 7680; the bias is 1,64,1,1. Both records point at the attribute's own vector buffers rather than
// holding copies.
TEST(Attribute, BlobShapesOfConvolutionAndDeconvolution)
{
    auto conv = std::make_shared<ConvAttr>();
    conv->outputChannels = 64;
    conv->inputChannels = 16;
    conv->group = 2;
    conv->kernelSize = {3, 5};
    conv->floatWeights = std::make_shared<std::vector<float>>(64 * 8 * 3 * 5, 0.5f);
    conv->floatBiases = std::make_shared<std::vector<float>>(64, 1.0f);
    NNGraphAttribute c(layerOf("Convolution", conv));
    auto w = c.getBlobParam(0);
    EXPECT_THAT(*w->shape, ElementsAre(64, 8, 3, 5));
    EXPECT_EQ(w->count, 64u * 8 * 3 * 5);
    EXPECT_EQ(w->data, conv->floatWeights->data());
    auto bias = c.getBlobParam(1);
    EXPECT_THAT(*bias->shape, ElementsAre(1, 64, 1, 1));
    EXPECT_EQ(bias->count, 64u);
    EXPECT_EQ(bias->data, conv->floatBiases->data());

    // A deconvolution swaps the first two extents: input 16, then output/group 32/1 = 32.
    auto deconv = std::make_shared<ConvAttr>();
    deconv->outputChannels = 32;
    deconv->inputChannels = 16;
    deconv->group = 1;
    deconv->kernelSize = {3, 3};
    EXPECT_THAT(*NNGraphAttribute(layerOf("Deconvolution", deconv)).getBlobParam(0)->shape, ElementsAre(16, 32, 3, 3));

    // With group 0 the per-group extent comes out as 0, giving 32,0,3,3.
    deconv->group = 0;
    EXPECT_THAT(*NNGraphAttribute(layerOf("Convolution", deconv)).getBlobParam(0)->shape, ElementsAre(32, 0, 3, 3));
}

// The blob check compares the type name exactly with "Convolution", so lower-case "convolution"
// dies even though type() maps it to LT_Convolution.
TEST(AttributeDeathTest, BlobOfANonConvolutionLayer)
{
    NNGraphAttribute a(layerOf("convolution", std::make_shared<ConvAttr>()));
    EXPECT_DEATH(a.getBlobParam(0), "_nnlayer->getType\\(\\) == \"Convolution\"");
}

// Each unsupported request on the Slice layer, getSliceParam included, writes one log line at
// level 0 and throws runtime_error whose text begins with "ERROR:".
TEST(Attribute, UnsupportedRequestsLogAndThrow)
{
    NNGraphAttribute a(layerOf("Slice"));
    struct Case {
        std::function<void()> request;
        char const* log;
        char const* error;
    };
    std::vector<Case> const cases = {
        {[&] { a.getFlattenParam(); }, "doesn't support QTF flatten param", "ERROR: QTF flatten param doesn't support"},
        {[&] { a.getPermuteParam(); }, "doesn't support QTF permute param", "ERROR: QTF permute param doesn't support"},
        {[&] { a.getPriorBoxParam(); }, "doesn't support QTF priorbox param", "ERROR: QTF priorbox param doesn't support"},
        {[&] { a.getCropParam(); }, "doesn't support QTF crop param", "ERROR: QTF crop param doesn't support"},
        {[&] { a.getInnerProductParam(); }, "doesn't support QTF InnerProduct param",
         "ERROR: QTF InnerProduct param doesn't support"},
        {[&] { a.getReluParam(); }, "doesn't support QTF relu param", "ERROR: QTF relu param doesn't support"},
        {[&] { a.getArgMaxParam(); }, "doesn't support QTF argMax param", "ERROR: QTF argMax param doesn't support"},
        {[&] { a.getSliceParam(); }, "doesn't support QTF slice param", "ERROR: QTF slice param doesn't support"},
        {[&] { a.getConcatParam(); }, "doesn't support QTF concat param", "ERROR: QTF concat param doesn't support"},
    };
    for (auto const& c : cases) {
        // A fresh capture per case, so exactly one record is expected from each request.
        LogCapture logs;
        try {
            c.request();
            ADD_FAILURE() << "no exception for " << c.error;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_THAT(logs.lines(), ElementsAre(c.log));
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].level, 0);
    }
}

// With no kernel set, depthwise detection answers false and logs the empty-kernel line. With group
// 32 and a (32,32,3,3) kernel it is true; group 1 or a (32,1,3,3) kernel make it false.
TEST(Attribute, DepthwiseDetection)
{
    auto conv = std::make_shared<ConvAttr>();
    conv->group = 32;
    auto layer = layerOf("Convolution", conv);
    layer->_shapeMap["x"] = {1, 32, 8, 8};
    layer->_shapeMap["y"] = {1, 32, 8, 8};
    NNGraphAttribute a(layer);
    {
        LogCapture logs;
        EXPECT_FALSE(a.isDwConvolution());
        EXPECT_THAT(logs.lines(), ElementsAre("[NNGraphAttribute] Convolution layer with empty kernel!"));
    }
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(32, 32, 3, 3)));
    EXPECT_TRUE(a.isDwConvolution());
    conv->group = 1;
    EXPECT_FALSE(a.isDwConvolution());
    conv->group = 32;
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(32, 1, 3, 3)));
    EXPECT_FALSE(a.isDwConvolution());

    // The optimisation needs the "qcaffe" framework and 16-aligned square kernels.
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(32, 32, 3, 3)));
    // DwOptSupported stays false under the default "qtensorflow" framework and turns true only
    // once the framework is "qcaffe"; a (32,16,3,3) kernel or group 1 then make it false again.
    EXPECT_FALSE(a.DwOptSupported());
    a.setFramework("qcaffe");
    EXPECT_TRUE(a.DwOptSupported());
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(32, 16, 3, 3)));
    EXPECT_FALSE(a.DwOptSupported());
    conv->group = 1;
    a.setKernelData(std::make_shared<FakeKernel>(NN::Kernel::Shape(32, 32, 3, 3)));
    EXPECT_FALSE(a.DwOptSupported());
}

// Each call breaks a precondition: depthwise detection on a pooling layer, input index 1 and
// output index 3 of a layer with one of each, and in data nodes asked for when none are attached.
TEST(AttributeDeathTest, InternalChecks)
{
    NNGraphAttribute pool(layerOf("Pooling", std::make_shared<PoolAttr>()));
    EXPECT_DEATH(pool.isDwConvolution(), "type\\(\\) == QELM::NodeLayerType::LT_Convolution");
    EXPECT_DEATH(pool.getInputShape(1), "static_cast<uint32_t>\\(index\\) < _nnlayer->getInputs\\(\\).size\\(\\)");
    EXPECT_DEATH(pool.setOutputShape({1}, 3),
                 "static_cast<uint32_t>\\(indexOfOutput\\) < _nnlayer->getOutputs\\(\\).size\\(\\)");
    EXPECT_DEATH(pool.getFirstInDataNodes(), "_inDataNodes.size\\(\\) > 0 && _inDataNodes\\[0\\] != nullptr");
    EXPECT_DEATH(pool.getInDataNodeByIndex(2), "\\(_inDataNodes.size\\(\\) > idx\\)");
}
