/*
 * Tests the quantisation fillers: the requantisation multiplier, and the fillers that set slopes
 * and shifts, biases, zero points and fused activations on graph nodes. Each test builds a node
 * with the fixture's node() from an attribute made by quantConv or clampedAttr, runs a filler's
 * run() on it, and checks the attribute's data and the Android log lines a LogCapture recorded.
 * androidLines replaces the logged source line number with "L" so the lines can be compared with
 * strings built by line(). Compile options such as quantizationType and socType are set before the
 * filler runs, because the fillers read them when they run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "FillerFixture.h"
#include "LogCapture.h"
#include "NNGraphQuantFiller.h"
#include "NPUData.h"

using namespace QELM;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Every logged line starts with this prefix, and androidLines looks for the line-number colon only
// after it, so a change in the logged prefix must be made here too.
std::string const kPrefix = "[Marlo][KivaDriver][QELM_ONDEVICE]";

// Android-log lines of the capture with the source line replaced by "L".
std::vector<std::string> androidLines(LogCapture const& log)
{
    // Records from other origins are skipped, and each Android record must have level 3 and name
    // "QELM".
    std::vector<std::string> out;
    for (auto const& r : log.records()) {
        if (r.origin != Logging::Origin::Android)
            continue;
        EXPECT_EQ(r.level, 3);
        EXPECT_EQ(r.name, "QELM");
        std::string text = r.text;
        std::size_t const colon = text.find(':', kPrefix.size());
        std::size_t const close = text.find(']', colon);
        // The text between the colon and the next ']' must be one or more digits. For example
        // "[setScale:123]" becomes "[setScale:L]". On a mismatch the text is kept as it is, and
        // the EXPECT_TRUE below has already failed.
        bool const digits = colon != std::string::npos && close != std::string::npos && close > colon + 1 &&
                            text.find_first_not_of("0123456789", colon + 1) == close;
        EXPECT_TRUE(digits) << text;
        if (digits)
            text.replace(colon + 1, close - colon - 1, "L");
        out.push_back(text);
    }
    return out;
}

std::string line(std::string const& function, std::string const& text)
{
    // Builds an expected log line with "L" for the source line and the version tag every line
    // carries.
    return kPrefix + "[" + function + ":L][v1.4.1]" + text;
}

std::shared_ptr<ConvAttr> quantConv(int out)
{
    // A 1x1 convolution with one input channel: scales 0.5 × 0.25 / 0.5 give multiplier 0.25,
    // which the table below maps to slope 128 and shift 9.
    auto a = std::make_shared<ConvAttr>();
    a->outputChannels = out;
    a->inputChannels = 1;
    a->kernelSize = {1, 1};
    a->inputScales = {0.5f};
    a->weightScales = {0.25f};
    a->outputScales = {0.5f};
    a->inputZeroPoints = {128};
    a->weightZeroPoints = {120};
    a->outputZeroPoints = {3};
    return a;
}

} // namespace

TEST_F(FillerTest, RequantisationMultiplierTable)
{
    struct Case {
        float in, weight, out;
        unsigned slope, shift;
    };
    // slope / 2^shift approximates in × weight / out: 128 / 2^9 = 0.25, 192 / 2^8 = 0.75, 33 /
    // 2^15 ≈ 0.001007, 64000 / 2^8 = 250.
    Case const cases[] = {
        {0.5f, 0.25f, 0.5f, 128, 9},    // 0.25: one doubling
        {0.75f, 1.f, 1.f, 192, 8},      // already in [0.5, 1)
        {0.001f, 1.f, 1.f, 33, 15},     // seven doublings give 0.128
        {250.f, 1.f, 1.f, 64000, 8},    // large multipliers keep a 16-bit slope
    };
    for (Case const& c : cases) {
        // Puts the multiplier in any failure message, so a failing row can be identified.
        SCOPED_TRACE(c.in * c.weight / c.out);
        Requantization const r = computeRequantization("conv", c.in, c.weight, c.out);
        EXPECT_EQ(r.slope, c.slope);
        EXPECT_EQ(r.shift, c.shift);
    }
}

TEST_F(FillerTest, RequantisationRefusesMultipliersItCannotRepresent)
{
    struct Case {
        float in, weight, out;
    };
    // A multiplier of 300, a zero weight scale and a zero output scale must all throw. The message
    // must name the layer and both scales.
    for (Case const& c : {Case{300.f, 1.f, 1.f}, Case{1.f, 0.f, 1.f}, Case{1.f, 1.f, 0.f}}) {
        try {
            computeRequantization("conv7", c.in, c.weight, c.out);
            ADD_FAILURE() << c.in << " " << c.weight << " " << c.out << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("conv7"));
            EXPECT_THAT(e.what(), HasSubstr("input scale"));
            EXPECT_THAT(e.what(), HasSubstr("output scale"));
        }
    }
}

TEST_F(FillerTest, ScaleFillerSetsOneSlopePerOutputChannelAndLogsIt)
{
    auto n = node(quantConv(3), "Convolution");
    LogCapture log;
    // Three output channels with the same scales get three slopes of 128 and three shifts of 9,
    // yet only one log line.
    NNGraphNodeScaleONFiller().run(*n);
    auto const& slope = n->attr().slopeData();
    auto const& shift = n->attr().slopeShiftData();
    ASSERT_NE(slope, nullptr);
    ASSERT_NE(shift, nullptr);
    ASSERT_EQ(slope->size(), 3u);
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(slope->value(c), 128u);
    // Reading past the last channel gives 0 rather than throwing.
    EXPECT_EQ(slope->value(3), 0u);  // past the end
    EXPECT_THAT(shift->data(), ElementsAre(9, 9, 9));
    EXPECT_THAT(androidLines(log), ElementsAre(line("setScale", " slope_data(128), slope_shift(9)")));

    auto bad = quantConv(1);
    // A zero output scale is refused as a runtime_error. With no output scale at all, the lookup
    // throws out_of_range. The second run relies on badNode still holding the attribute that bad
    // points to.
    bad->outputScales = {0.f};
    auto badNode = node(bad, "Convolution");
    EXPECT_THROW(NNGraphNodeScaleONFiller().run(*badNode), std::runtime_error);
    bad->outputScales.clear();
    EXPECT_THROW(NNGraphNodeScaleONFiller().run(*badNode), std::out_of_range);
}

TEST_F(FillerTest, BiasAndShiftFillers)
{
    auto a = quantConv(2);
    a->biasBlob = "bias";
    a->biases = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{5, -1});
    auto n = node(a, "Convolution");
    // The bias filler copies the biases per channel, and the shift filler sets a zero shift per
    // channel.
    NNGraphNodeBiasONFiller().run(*n);
    NNGraphNodeShiftONFiller().run(*n);
    auto const& bias = n->attr().biasData();
    ASSERT_NE(bias, nullptr);
    ASSERT_EQ(bias->size(), 2u);
    EXPECT_EQ(bias->value(0), 5u);
    // The bias -1 is stored as a 64-bit value with its sign extended, so it reads back as all
    // ones.
    EXPECT_EQ(bias->value(1), 0xFFFFFFFFFFFFFFFFul);  // sign-extended
    ASSERT_NE(n->attr().shiftData(), nullptr);
    EXPECT_THAT(n->attr().shiftData()->data(), ElementsAre(0, 0));

    // No bias term: a zero bias per output channel, so that the convolution
    // is complete. A pooling gets neither.
    auto noBias = node(quantConv(2), "Convolution");
    // With no bias blob, each output channel still gets a zero bias.
    NNGraphNodeBiasONFiller().run(*noBias);
    ASSERT_NE(noBias->attr().biasData(), nullptr);
    ASSERT_EQ(noBias->attr().biasData()->size(), 2u);
    EXPECT_EQ(noBias->attr().biasData()->value(0), 0u);
    EXPECT_EQ(noBias->attr().biasData()->value(1), 0u);
    auto pool = node(std::make_shared<PoolAttr>(), "Pooling");
    // A pooling node gets neither shift nor slope data from these fillers.
    NNGraphNodeShiftONFiller().run(*pool);
    NNGraphNodeScaleONFiller().run(*pool);
    EXPECT_EQ(pool->attr().shiftData(), nullptr);
    EXPECT_EQ(pool->attr().slopeData(), nullptr);
}

TEST_F(FillerTest, ZeroPointsOnlyWithQuantisationTypeTwo)
{
    auto conv = node(quantConv(1), "Convolution");
    auto poolAttr = std::make_shared<PoolAttr>();
    poolAttr->inputZeroPoints = {77};
    auto pool = node(poolAttr, "Pooling");

    // With quantisation type 1 the zero-point filler logs nothing and the zero points stay 0.
    options().quantizationType = 1;
    {
        LogCapture log;
        NNGraphNodeZeroPointFiller().run(*conv);
        NNGraphNodeZeroPointFiller().run(*pool);
        EXPECT_TRUE(androidLines(log).empty());
        EXPECT_EQ(conv->attr().inputZeroPoint(), 0u);
        EXPECT_EQ(pool->attr().inputZeroPoint(), 0u);
    }

    // With type 2 each zero point is copied and logged. The texts must match byte for byte,
    // including the space before the newline that only the convolution's input line lacks.
    options().quantizationType = 2;
    LogCapture log;
    NNGraphNodeZeroPointFiller().run(*conv);
    NNGraphNodeZeroPointFiller().run(*pool);
    EXPECT_EQ(conv->attr().inputZeroPoint(), 128u);
    EXPECT_EQ(conv->attr().weightZeroPoint(), 120u);
    EXPECT_EQ(conv->attr().outputZeroPoint(), 3u);
    EXPECT_EQ(pool->attr().inputZeroPoint(), 77u);
    EXPECT_THAT(androidLines(log),
                ElementsAre(line("setZeroPoint", " Conv_2D inputZP size: 1, value: 128\n"),
                            line("setZeroPoint", " Conv_2D weightZP size: 1, value: 120 \n"),
                            line("setZeroPoint", " Conv_2D outputZP size: 1, value: 3 \n"),
                            line("setZeroPoint", " Pooling inputZP size: 1, value: 77 \n")));

    poolAttr->inputZeroPoints.clear();
    // An empty zero-point vector makes the filler's lookup throw out_of_range.
    EXPECT_THROW(NNGraphNodeZeroPointFiller().run(*pool), std::out_of_range);
}

// Output quantisation: 6/255 with zero point 0 is a ReLU6 range [0, 6] on
// the whole byte; scale 0.1 (ReLU6 clamps at code 60) or zero point 3 is not.
std::shared_ptr<LayerAttr> clampedAttr(std::string const& type, int code, float outScale, unsigned outZero)
{
    // Any other type gets a PoolAttr, so "Pooling" and every unknown type share that branch.
    if (type == "Convolution") {
        auto conv = quantConv(1);
        conv->fusedActivation = code;
        conv->outputScales = {outScale};
        conv->outputZeroPoints = {outZero};
        return conv;
    }
    auto pool = std::make_shared<PoolAttr>();
    pool->fusedActivation = code;
    pool->outputScales = {outScale};
    pool->outputZeroPoints = {outZero};
    return pool;
}

TEST_F(FillerTest, FusedActivationTable)
{
    struct Case {
        int code;
        float outScale;
        unsigned outZero;
        NodeLayerType expected;
        std::vector<std::string> middle;  // lines between the brackets
    };
    std::string const f = "setFusedActivation";
    Case const cases[] = {
        {0, 0.1f, 3, LT_NoActivation, {line(f, " FusedActivation::0.\n")}},
        {1, 0.1f, 0, LT_ReLU, {line(f, " FusedActivation::1.\n"), line(f, " FusedActivation type: LT_ReLU.\n")}},
        {3, 6.0f / 255, 0, LT_ReLU6,
         {line(f, " FusedActivation::3.\n"), line(f, " FusedActivation type: LT_ReLU6.\n")}},
    };
    std::string const open = line(f, " NNGraphNodeFusedActivationFiller::setFusedActivation (+).\n");
    std::string const close = line(f, " NNGraphNodeFusedActivationFiller::setFusedActivation (-).\n");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        for (std::string type : {"Convolution", "Pooling"}) {
            SCOPED_TRACE(type);
            auto n = node(clampedAttr(type, c.code, c.outScale, c.outZero), type);
            // Starting from LT_PReLU shows that the filler overwrites the activation type rather
            // than leaving it.
            n->attr().setActivationType(LT_PReLU);
            LogCapture log;
            NNGraphNodeFusedActivationFiller().run(*n);
            EXPECT_EQ(n->attr().activationType(), c.expected);
            // Every run is bracketed by the (+) and (-) lines, with the case's lines between them.
            std::vector<std::string> expected{open};
            expected.insert(expected.end(), c.middle.begin(), c.middle.end());
            expected.push_back(close);
            EXPECT_EQ(androidLines(log), expected);
        }
    }

    auto eltwise = node(std::make_shared<EltwiseAttr>(), "Eltwise");
    LogCapture log;
    // An element-wise node logs only the brackets, and its activation type stays LT_Unknown.
    NNGraphNodeFusedActivationFiller().run(*eltwise);
    EXPECT_EQ(eltwise->attr().activationType(), LT_Unknown);
    EXPECT_THAT(androidLines(log), ElementsAre(open, close));
}

// A clamp the NPU would not apply exactly is refused, naming the layer: codes
// it has no activation for, and ReLU/ReLU6 ranges that are not the output's
// whole byte where nothing but the saturation clamps (a convolution applies
// a ReLU at its zero point itself on SOC1-3 only).
TEST_F(FillerTest, FusedActivationsTheNpuCannotApplyAreRefused)
{
    struct Case {
        char const* type;
        int code;
        float outScale;
        unsigned outZero;
        uint32_t soc;
        char const* reason;
    } const cases[] = {
        {"Convolution", 2, 0.1f, 0, 1, "RELU_N1_TO_1"},
        {"Convolution", 4, 0.1f, 0, 1, "TANH"},
        {"Pooling", 5, 0.1f, 0, 1, "SIGN_BIT"},
        {"Convolution", 6, 0.1f, 0, 1, "code 6"},
        {"Convolution", 3, 0.1f, 0, 1, "RELU6"},
        {"Convolution", 3, 6.0f / 255, 3, 1, "RELU6"},
        {"Convolution", 1, 0.1f, 3, 0, "RELU"},
        {"Pooling", 1, 0.1f, 3, 1, "RELU"},
        {"Pooling", 3, 0.1f, 0, 0, "RELU6"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " code " + std::to_string(c.code) + " SOC " + std::to_string(c.soc));
        // The SOC is set before the node is built and the filler runs, since the refusal of a ReLU
        // at a non-zero zero point depends on it.
        CompileOptions::GetInstance().socType = c.soc;
        auto n = node(clampedAttr(c.type, c.code, c.outScale, c.outZero), c.type);
        LogCapture log;
        try {
            NNGraphNodeFusedActivationFiller().run(*n);
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            // The message must quote the layer name and contain the reason named in the row.
            EXPECT_THAT(e.what(), HasSubstr("\"" + n->attr().layer()->getName() + "\""));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    // The same ReLU with zero point 3 is applied by a convolution on SOC1.
    CompileOptions::GetInstance().socType = 1;
    // These attributes match the SOC 0 "RELU" row, which was refused. On SOC 1 the convolution
    // applies the ReLU itself, so the filler accepts it.
    auto conv = node(clampedAttr("Convolution", 1, 0.1f, 3), "Convolution");
    LogCapture log;
    NNGraphNodeFusedActivationFiller().run(*conv);
    EXPECT_EQ(conv->attr().activationType(), LT_ReLU);
}

// Per-channel weight scales: each channel its own slope by the fine rule;
// a channel too small for a slope folds into its bias when its weights are
// all the zero point, and is refused naming the channel otherwise.
TEST_F(FillerTest, ScaleFillerGivesPerChannelSlopesAndFoldsAConstantChannel)
{
    auto a = quantConv(3);
    a->inputChannels = 2;
    // With input and output scales of 0.5, each channel's multiplier equals its weight scale.
    a->weightScales = {0.75f, 1e-12f, 0.001f};  // multipliers 0.75, 1e-12, 0.001
    a->weightZeroPoints = {128, 128, 128};
    // Two weights per output channel: channel 0 has 200 and 60, channel 1 has 128 and 128 (all at
    // the zero point), and channel 2 has 129 and 1.
    a->weights = std::make_shared<std::vector<unsigned char>>(std::vector<unsigned char>{200, 60, 128, 128, 129, 1});
    a->biases = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{-7, 2000000000, 9});
    a->biasBlob = "b";
    auto n = node(a, "Convolution");
    // The bias filler runs first, because the scale filler folds a constant channel into the bias
    // data it made.
    NNGraphNodeBiasONFiller().run(*n);
    NNGraphNodeScaleONFiller().run(*n);
    auto const& slope = n->attr().slopeData();
    auto const& shift = n->attr().slopeShiftData();
    ASSERT_NE(slope, nullptr);
    ASSERT_NE(shift, nullptr);
    // 0.75 = 24576 / 2^15; 0.001 · 2^24 = 16777.216 → 16777 / 2^24.
    EXPECT_EQ(slope->value(0), 24576u);
    // Channel 1's multiplier of 1e-12 has no usable slope. Being constant, it gets slope 1 and
    // shift 0, and its bias is scaled instead.
    EXPECT_EQ(slope->value(1), 1u);
    EXPECT_EQ(slope->value(2), 16777u);
    EXPECT_THAT(shift->data(), ElementsAre(15, 0, 24));
    auto const& bias = n->attr().biasData();
    ASSERT_NE(bias, nullptr);
    // 2e9 · 1e-12 rounds to 0; the other biases are untouched.
    EXPECT_EQ(static_cast<int64_t>(bias->value(0)), -7);
    EXPECT_EQ(static_cast<int64_t>(bias->value(1)), 0);
    EXPECT_EQ(static_cast<int64_t>(bias->value(2)), 9);

    (*a->weights)[3] = 127;  // channel 1 no longer constant
    auto refused = node(a, "Convolution");
    NNGraphNodeBiasONFiller().run(*refused);
    try {
        NNGraphNodeScaleONFiller().run(*refused);
        ADD_FAILURE() << "a non-constant channel with a vanishing multiplier was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("channel 1"));
        EXPECT_THAT(e.what(), HasSubstr("not constant"));
    }

    a->weightScales = {0.75f, 0.5f};  // neither one nor one per channel
    // Two weight scales for three output channels are refused.
    EXPECT_THROW(NNGraphNodeScaleONFiller().run(*node(a, "Convolution")), std::runtime_error);
}
