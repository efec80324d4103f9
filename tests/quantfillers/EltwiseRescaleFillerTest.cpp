// The element-wise rescale filler: a quantised Add gets both inputs' and the
// output's zero points and multipliers; other quantised element-wise layers
// are refused, naming the layer.
#include <cmath>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FillerFixture.h"
#include "NNGraphQuantFiller.h"

using testing::HasSubstr;

namespace {

// A quantised element-wise layer whose two inputs and output all differ in scale and zero point;
// the first input has the larger scale, and the expected multipliers below are measured against
// it.
std::shared_ptr<QELM::EltwiseAttr> eltwise(std::string operation, int fused = 0)
{
    auto a = std::make_shared<QELM::EltwiseAttr>();
    a->operation = std::move(operation);
    a->input = {{0.4015f}, {136}};
    a->input2 = {{0.2758f}, {119}};
    a->output = {{0.4322f}, {133}};
    a->fusedActivation = fused;
    return a;
}

std::unique_ptr<QELM::NNGraphNode> eltwiseNode(std::shared_ptr<QELM::EltwiseAttr> attr)
{
    // Both inputs and the output share the shape [1, 2, 3, 3], so only the quantisation differs
    // between them.
    return test_support::detachedNode("sum", "Eltwise", {{1, 2, 3, 3}, {1, 2, 3, 3}}, {1, 2, 3, 3}, std::move(attr));
}

// slope / 2^shift stands for the multiplier within half a unit of the slope,
// and the slope keeps 15 significant bits.
void expectHolds(uint32_t slope, uint32_t shift, double multiplier)
{
    EXPECT_GE(slope, 1u << 14);
    EXPECT_LE(slope, 1u << 15);
    EXPECT_LE(std::fabs(std::ldexp(double(slope), -int(shift)) - multiplier), std::ldexp(1.0, -int(shift) - 1));
}

TEST_F(FillerTest, AddOfUnequalScalesCarriesZeroPointsAndMultipliers)
{
    auto n = eltwiseNode(eltwise("Add"));
    QELM::NNGraphNodeEltwiseRescaleONFiller().run(*n);
    auto const& r = n->attr().eltwiseRescale();
    ASSERT_NE(r, nullptr);
    // After the shift left by 20, each input is scaled by its own scale over twice the larger
    // input scale: 0.4015 / 0.803 = 0.5 and 0.2758 / 0.803 ≈ 0.343. The output multiplier undoes
    // the shift and rescales: 0.803 / (2^20 · 0.4322) ≈ 1.77e-6.
    EXPECT_EQ(r->leftShift, 20u);
    EXPECT_EQ(r->inputZeroPoint[0], 136u);
    EXPECT_EQ(r->inputZeroPoint[1], 119u);
    EXPECT_EQ(r->outputZeroPoint, 133u);
    double const twiceMax = 2.0 * double(0.4015f);
    expectHolds(r->inputSlope[0], r->inputSlopeShift[0], 0.5);
    expectHolds(r->inputSlope[1], r->inputSlopeShift[1], double(0.2758f) / twiceMax);
    expectHolds(r->outputSlope, r->outputSlopeShift, twiceMax / (std::ldexp(1.0, 20) * double(0.4322f)));
    // With no fused activation the output range is the whole byte.
    EXPECT_EQ(r->outputMin, 0u);
    EXPECT_EQ(r->outputMax, 255u);
}

TEST_F(FillerTest, AddFusedActivationBecomesTheOutputRange)
{
    struct Case {
        int fused;
        uint32_t lo, hi;
    } const cases[] = {
        {0, 0, 255},
        {1, 133, 255},
        {3, 133, 147},  // 133 + round(6 / 0.4322) = 133 + 14
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fused);
        auto n = eltwiseNode(eltwise("Add", c.fused));
        QELM::NNGraphNodeEltwiseRescaleONFiller().run(*n);
        ASSERT_NE(n->attr().eltwiseRescale(), nullptr);
        EXPECT_EQ(n->attr().eltwiseRescale()->outputMin, c.lo);
        EXPECT_EQ(n->attr().eltwiseRescale()->outputMax, c.hi);
    }
}

TEST_F(FillerTest, QuantisedEltwiseWithoutADefinedRescaleIsRefusedNamingTheLayer)
{
    struct Case {
        char const* what;
        std::shared_ptr<QELM::EltwiseAttr> attr;
        char const* problem;
    } const cases[] = {
        {"multiply", eltwise("Multiply"), "operation 'Multiply'"},
        {"maximum", eltwise("Maximum"), "operation 'Maximum'"},
        {"second input without scale",
         [] {
             auto a = eltwise("Add");
             // Clearing the scales leaves the second input with none at all, which the filler
             // reports as having no positive scale.
             a->input2.scales.clear();
             return a;
         }(),
         "second input has no positive scale"},
        {"output zero point beyond a byte",
         [] {
             auto a = eltwise("Add");
             // The largest uint32, which the message must print in full.
             a->output.zeroPoints = {4294967295u};
             return a;
         }(),
         "output zero point 4294967295 is outside 0..255"},
        {"fused activation the range cannot state", eltwise("Add", 2), "fused activation 2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto n = eltwiseNode(c.attr);
        try {
            QELM::NNGraphNodeEltwiseRescaleONFiller().run(*n);
            // Reached only if run returns normally, and each case here must throw.
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            // The message names the layer by name and type as well as the specific problem.
            EXPECT_THAT(e.what(), HasSubstr("layer sum (Eltwise)"));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

TEST_F(FillerTest, FineRequantisationKeepsFifteenBitsOrRefuses)
{
    // Multipliers from 1.5e-7 to 3.0 must each get a 15-bit slope; for 1.5e-7 that takes shift 37,
    // since 1.5e-7 · 2^37 ≈ 20616 lies within 2^14 .. 2^15.
    for (double m : {0.5, 0.3437, 1.0 / 3.0, 1.5e-7, 3.0}) {
        SCOPED_TRACE(m);
        QELM::Requantization const r = QELM::computeFineRequantization("sum", "output", m);
        expectHolds(r.slope, r.shift, m);
    }
    // Zero, negative and NaN multipliers, and ones as large as 40000 or as small as 1e-12, are
    // refused with runtime_error.
    for (double m : {0.0, -1.0, std::nan(""), 40000.0, 1e-12}) {
        SCOPED_TRACE(m);
        EXPECT_THROW(QELM::computeFineRequantization("sum", "output", m), std::runtime_error);
    }
}

} // namespace
