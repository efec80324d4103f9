// Output shapes of convolution and pooling layers and the lines they log.
#include <limits>
#include <stdexcept>

#include "NetworkFixture.h"

using namespace nnmodel_test;
using QELM::CompileOptions;
using ::testing::ElementsAre;

namespace {

// One convolution case. layout 0 reads every 4-entry shape as NCHW and layout 1 as NHWC, so
// strides and dilations follow the layout's order while kernel is always height then width. Pads
// are ordered top, bottom, left, right: in same_rect the 9-row dilated window gives {4, 4} and the
// 3-column one gives {1, 1}.
struct ConvCase {
    char const* what;
    unsigned layout;
    std::string padType;
    Shape in;
    std::vector<int> kernel;  // kh, kw
    Shape strides;
    Shape dilations;
    int outChannels;
    Shape expectedOut;
    Shape expectedPads;
    std::string expectedLog;  // empty: nothing logged
};

class ConvShapeTest : public NNModelTest, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(ConvShapeTest, OutputShapePadsAndLog)
{
    auto const& c = GetParam();
    // computeOutputShape reads the layout from the global options, so it has to be set before the
    // call, not after.
    CompileOptions::GetInstance().shapeLayout = c.layout;
    auto attr = std::make_shared<QELM::ConvAttr>();
    attr->padType = c.padType;
    attr->kernelSize = c.kernel;
    attr->strides = c.strides;
    attr->dilations = c.dilations;
    attr->outputChannels = c.outChannels;
    // Explicit pads are the layer's own; any other pad type must set or keep them.
    attr->pads = c.padType == "EXPLICIT" ? c.expectedPads : Shape{7, 7, 7, 7};
    auto layer = std::make_shared<QELM::NNConvLayer>("conv", "Convolution", Names{"in", "w"}, Names{"conv"}, attr);

    LogCapture log;
    layer->computeOutputShape({c.in, {9, 9, 9, 9}});
    // The channel slot of the output takes outputChannels and sits where the layout puts channels:
    // 16 at index 1 in NCHW, at index 3 in NHWC.
    EXPECT_EQ(layer->_shapeMap["conv"], c.expectedOut);
    EXPECT_EQ(attr->pads, c.expectedPads);
    // Every input name gets the first input shape.
    EXPECT_EQ(layer->_shapeMap["in"], c.in);
    EXPECT_EQ(layer->_shapeMap["w"], c.in);
    // Only the explicit and the bad pad types log; SAME and VALID stay silent.
    if (c.expectedLog.empty())
        EXPECT_TRUE(log.lines().empty());
    else
        EXPECT_THAT(log.lines(), ElementsAre(c.expectedLog));
}

INSTANTIATE_TEST_SUITE_P(
    PadTypes, ConvShapeTest,
    ::testing::Values(
        ConvCase{"same_stride2", 0, "SAME", {1, 3, 224, 224}, {3, 3}, {1, 1, 2, 2}, {1, 1, 1, 1}, 16,
                 {1, 16, 112, 112}, {0, 1, 0, 1}, ""},
        ConvCase{"same_stride2_nhwc", 1, "SAME", {1, 224, 224, 3}, {3, 3}, {1, 2, 2, 1}, {1, 1, 1, 1}, 16,
                 {1, 112, 112, 16}, {0, 1, 0, 1}, ""},
        ConvCase{"same_rect", 1, "SAME", {2, 10, 7, 3}, {5, 3}, {1, 1, 2, 1}, {1, 2, 1, 1}, 4,
                 {2, 10, 4, 4}, {4, 4, 1, 1}, ""},
        // The kernel is smaller than the stride: no padding at all, as in TFLite.
        ConvCase{"same_window_below_stride", 0, "SAME", {1, 8, 4, 4}, {1, 1}, {1, 1, 2, 2}, {1, 1, 1, 1}, 8,
                 {1, 8, 2, 2}, {0, 0, 0, 0}, ""},
        ConvCase{"valid_dilated", 0, "VALID", {1, 3, 224, 224}, {3, 3}, {1, 1, 1, 1}, {1, 1, 2, 2}, 32,
                 {1, 32, 220, 220}, {7, 7, 7, 7}, ""},
        ConvCase{"valid_strided_nhwc", 1, "VALID", {1, 9, 8, 3}, {3, 2}, {1, 2, 3, 1}, {1, 1, 1, 1}, 5,
                 {1, 4, 3, 5}, {7, 7, 7, 7}, ""},
        // Explicit pads widen the input the window slides over.
        ConvCase{"explicit_nchw", 0, "EXPLICIT", {1, 3, 10, 12}, {3, 3}, {1, 1, 1, 1}, {1, 1, 1, 1}, 6,
                 {1, 6, 10, 12}, {1, 1, 0, 2}, "DataFormat: NCHW outHeight: 10 outWidth: 12"},
        ConvCase{"explicit_nhwc", 1, "EXPLICIT", {1, 10, 12, 3}, {3, 3}, {1, 2, 2, 1}, {1, 1, 1, 1}, 6,
                 {1, 5, 6, 6}, {1, 1, 0, 2}, "DataFormat: NHWC outHeight: 5 outWidth: 6"},
        ConvCase{"lower_case_same", 0, "same", {1, 3, 8, 8}, {3, 3}, {1, 1, 1, 1}, {1, 1, 1, 1}, 6, {},
                 {7, 7, 7, 7}, "pad type error! "}),
    [](auto const& info) { return std::string(info.param.what); });

// One pooling case. kernel and strides have 4 entries in the layout's order, and pads is what the
// attribute holds before the call; expectedPads is what it must hold afterwards.
struct PoolCase {
    char const* what;
    unsigned layout;
    std::string padType;
    Shape in;
    Shape kernel;
    Shape strides;
    Shape pads;  // before
    Shape expectedOut;
    Shape expectedPads;
    std::vector<std::string> expectedLog;
};

class PoolShapeTest : public NNModelTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolShapeTest, OutputShapePadsAndLog)
{
    auto const& c = GetParam();
    CompileOptions::GetInstance().shapeLayout = c.layout;
    auto attr = std::make_shared<QELM::PoolAttr>();
    attr->padType = c.padType;
    attr->kernel = c.kernel;
    attr->strides = c.strides;
    attr->pads = c.pads;
    auto layer = std::make_shared<QELM::NNPoolLayer>("pool", "Pooling", Names{"in"}, Names{"pool"}, attr);

    LogCapture log;
    layer->computeOutputShape({c.in});
    EXPECT_EQ(layer->_shapeMap["pool"], c.expectedOut);
    EXPECT_EQ(layer->_shapeMap["in"], c.in);
    EXPECT_EQ(attr->pads, c.expectedPads);
    // The whole log is compared in order. Every case ends with the InShape and OutShape lines
    // except the pad type error, which logs nothing after its message.
    EXPECT_EQ(log.lines(), c.expectedLog);
    for (auto const& r : log.records())
        EXPECT_EQ(r.name, "NNPoolLayer");
}

INSTANTIATE_TEST_SUITE_P(
    PadTypes, PoolShapeTest,
    ::testing::Values(
        PoolCase{"valid_tiles", 1, "VALID", {1, 7, 7, 32}, {1, 3, 3, 1}, {1, 2, 2, 1}, {0, 0, 0, 0},
                 {1, 3, 3, 32}, {0, 0, 0, 0},
                 {"InShape[1, 7, 7, 32]", "OutShape[1, 3, 3, 32]"}},
        PoolCase{"valid_not_tiling", 0, "VALID", {1, 4, 8, 8}, {1, 1, 3, 3}, {1, 1, 2, 2}, {0, 0, 0, 0},
                 {1, 4, 3, 3}, {0, 0, 0, 0},
                 {"Pooling: pool", "Padding in Pooling has negative value! ", "InShape[1, 4, 8, 8]",
                  "OutShape[1, 4, 3, 3]"}},
        PoolCase{"same_symmetric", 1, "SAME", {1, 7, 7, 8}, {1, 3, 3, 1}, {1, 1, 1, 1}, {9, 9, 9, 9},
                 {1, 7, 7, 8}, {1, 1, 1, 1},
                 {"Pad.Top: 1", "Pad.Bottom: 1", "Pad.Left: 1", "Pad.Right: 1", "InShape[1, 7, 7, 8]",
                  "OutShape[1, 7, 7, 8]"}},
        // Window 2, stride 2 on 7: one pad row at the bottom only; the
        // pooling record cannot hold it, so the old pads stay.
        PoolCase{"same_asymmetric", 0, "SAME", {1, 8, 7, 7}, {1, 1, 2, 2}, {1, 1, 2, 2}, {9, 9, 9, 9},
                 {1, 8, 4, 4}, {9, 9, 9, 9},
                 {"Pad.Top: 0", "Pad.Bottom: 1", "Pad.Left: 0", "Pad.Right: 1", "Pooling: pool", "0 1 0 1",
                  "Padding in Pooling is Not Symmetrical! ", "InShape[1, 8, 7, 7]", "OutShape[1, 8, 4, 4]"}},
        PoolCase{"explicit_nchw", 0, "EXPLICIT", {1, 8, 7, 9}, {1, 1, 3, 3}, {1, 1, 2, 2}, {1, 1, 0, 2},
                 {1, 8, 4, 5}, {1, 1, 0, 2},
                 {"EXPLICIT DataFormat: NCHW ", "outHeight: 4", "outWidth: 5", "InShape[1, 8, 7, 9]",
                  "OutShape[1, 8, 4, 5]"}},
        PoolCase{"explicit_nhwc", 1, "EXPLICIT", {1, 7, 9, 8}, {1, 3, 3, 1}, {1, 2, 2, 1}, {1, 1, 0, 2},
                 {1, 4, 5, 8}, {1, 1, 0, 2},
                 {"EXPLICIT DataFormat: NHWC ", "outHeight: 4", "outWidth: 5", "InShape[1, 7, 9, 8]",
                  "OutShape[1, 4, 5, 8]"}},
        PoolCase{"lower_case_same", 0, "same", {1, 8, 7, 7}, {1, 1, 2, 2}, {1, 1, 2, 2}, {0, 0, 0, 0}, {},
                 {0, 0, 0, 0}, {"pad type error! "}}),
    [](auto const& info) { return std::string(info.param.what); });

// Malformed parameters throw std::runtime_error, rather than failing an assertion, so callers can
// report them.
TEST_F(NNModelTest, MalformedParametersAreRejectedWithTheLayerName)
{
    auto conv = std::make_shared<QELM::ConvAttr>();
    conv->padType = "VALID";
    conv->kernelSize = {3, 3};
    // A zero stride in the height slot makes the call throw.
    conv->strides = {1, 1, 0, 1};
    QELM::NNConvLayer convLayer("c1", "Convolution", {"in"}, {"c1"}, conv);
    EXPECT_THROW(convLayer.computeOutputShape({{1, 3, 8, 8}}), std::runtime_error);
    conv->strides = {1, 1, 1, 1};
    // A rank-2 input is refused even with valid strides.
    EXPECT_THROW(convLayer.computeOutputShape({{1, 3}}), std::runtime_error);

    // A pooling layer built with a BasicAttr instead of a PoolAttr must throw, and the message
    // must contain its name "p1".
    QELM::NNPoolLayer wrongAttr("p1", "Pooling", {"in"}, {"p1"}, std::make_shared<QELM::BasicAttr>());
    try {
        wrongAttr.computeOutputShape({{1, 3, 8, 8}});
        // Reached only if no exception was thrown.
        FAIL() << "expected an error";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("p1"), std::string::npos);
    }
}

// Extents as a reshape can leave them (2^31 - 1) and windows, dilations and
// pads near the ends of an int: the window arithmetic once overflowed int and
// went on with a wrapped shape. It is exact where the result fits an int and
// refused naming the layer where it does not.
TEST_F(NNModelTest, WindowArithmeticIsExactOrRefusedNamingTheLayer)
{
    // 2^31 - 1: the largest extent an int holds.
    int const big = std::numeric_limits<int>::max();
    struct Case {
        char const* what;
        std::string padType;
        Shape in, kernel, strides, dilations, pads;  // kernel: kh, kw for a convolution, 4 entries for a pooling
        Shape expectedOut;                           // empty: refused
    } const convs[] = {
        {"same, huge height, stride 2", "SAME", {1, 3, big, 8}, {3, 3}, {1, 1, 2, 1}, {1, 1, 1, 1}, {},
         {1, 4, 1 << 30, 8}},
        {"same, huge dilated window", "SAME", {1, 3, 8, 8}, {big, 3}, {1, 1, 1, 1}, {1, 1, big, 1}, {}, {}},
        {"valid, huge dilated window", "VALID", {1, 3, 8, 8}, {3, 3}, {1, 1, 1, 1}, {1, 1, 1, big}, {}, {}},
        {"explicit, huge pads", "EXPLICIT", {1, 3, big, 8}, {1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {big, big, 0, 0},
         {}},
    };
    for (Case const& c : convs) {
        SCOPED_TRACE(c.what);
        auto attr = std::make_shared<QELM::ConvAttr>();
        attr->padType = c.padType;
        attr->kernelSize = c.kernel;
        attr->strides = c.strides;
        attr->dilations = c.dilations;
        attr->pads = c.pads;
        attr->outputChannels = 4;
        QELM::NNConvLayer layer("conv", "Convolution", {"in"}, {"conv"}, attr);
        // The capture keeps the pad logs of these cases out of the test output.
        LogCapture quiet;
        try {
            layer.computeOutputShape({c.in});
            // Refused cases expect an empty shape, so a refused case that returns instead of
            // throwing still fails here unless it left the output empty.
            EXPECT_EQ(layer._shapeMap["conv"], c.expectedOut);
        } catch (std::runtime_error const& e) {
            // A throw is accepted only for a case marked refused; otherwise its message is printed
            // with the failure.
            EXPECT_TRUE(c.expectedOut.empty()) << e.what();
            EXPECT_THAT(e.what(), ::testing::HasSubstr("Convolution layer 'conv': its input extents"));
        }
    }
    Case const pools[] = {
        {"same, huge width, stride 3", "SAME", {1, 3, 8, big}, {1, 1, 2, 2}, {1, 1, 1, 3}, {}, {0, 0, 0, 0},
         {1, 3, 8, 715827883}},
        {"valid, huge negative window", "VALID", {1, 3, 8, big}, {1, 1, 1, -big}, {1, 1, 1, 1}, {}, {0, 0, 0, 0},
         {}},
        {"explicit, huge pads", "EXPLICIT", {1, 3, big, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, {}, {big, big, 0, 0}, {}},
    };
    for (Case const& c : pools) {
        SCOPED_TRACE(c.what);
        auto attr = std::make_shared<QELM::PoolAttr>();
        attr->padType = c.padType;
        attr->kernel = c.kernel;
        attr->strides = c.strides;
        attr->pads = c.pads;
        QELM::NNPoolLayer layer("pool", "Pooling", {"in"}, {"pool"}, attr);
        LogCapture quiet;
        try {
            layer.computeOutputShape({c.in});
            EXPECT_EQ(layer._shapeMap["pool"], c.expectedOut);
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(c.expectedOut.empty()) << e.what();
            // Pooling refusals carry the layer kind and the quoted name, as convolutions do.
            EXPECT_THAT(e.what(), ::testing::HasSubstr("Pooling layer 'pool': its input extents"));
        }
    }
}

} // namespace
