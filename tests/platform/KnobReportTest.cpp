// The configuration knob report: 45 level-2 global records, fixed widths.
#include <gtest/gtest.h>

#include <string>

#include "Configuration.h"
#include "LogCapture.h"

namespace {

class KnobReportTest : public ::testing::Test {
protected:
    // LogCapture collects records only while it lives, so printKnobList must run inside its span.
    // The records are returned before the capture is destroyed.
    std::vector<Logging::Record> report()
    {
        LogCapture capture;
        Configuration::printKnobList();
        return capture.records();
    }

    // The record whose text names the knob.
    static std::string lineOf(std::vector<Logging::Record> const& records, std::string const& name)
    {
        // The search text is a space, the name, five spaces and a bracket. A knob whose name ends
        // another knob's name therefore cannot match the wrong line: " POLICY_MAKER     [" is not
        // found in the NEW_POLICY_MAKER_... line.
        for (auto const& r : records)
            if (r.text.find(" " + name + "     [") != std::string::npos)
                return r.text;
        // Returns a placeholder rather than an empty string, so a failed comparison shows which
        // knob was not found.
        return "<missing " + name + ">";
    }
};

TEST_F(KnobReportTest, WritesHeaderEveryKnobInOrderAndClosingLine)
{
    auto const records = report();
    // 45 records are the header, one record for each of the 43 knobs, and the closing newline.
    ASSERT_EQ(records.size(), 45u);
    for (auto const& r : records) {
        EXPECT_EQ(r.origin, Logging::Origin::Global);
        EXPECT_EQ(r.level, 2);
    }
    EXPECT_EQ(records.front().text,
              "\n               [Configuration List]                    [  values  ]\n\n");
    EXPECT_EQ(records.back().text, "\n");

    std::vector<std::string> names;
// The knob list macro calls QELM_KNOB_NAME once per knob, in declaration order, and #name turns
// each knob name into a string.
#define QELM_KNOB_NAME(type, name, value) names.push_back(#name);
    QELM_CONFIGURATION_KNOBS(QELM_KNOB_NAME)
#undef QELM_KNOB_NAME
    ASSERT_EQ(names.size(), 43u);
    // Record k + 1 must hold knob k, because record 0 is the header.
    for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_NE(records[k + 1].text.find(" " + names[k] + "     ["), std::string::npos) << names[k];

    // Defaults, written out in full once.
    EXPECT_EQ(records[1].text, "                                     IR_EVALUATION     [         0]\n");
    // The name has 46 characters, so 50 - 46 = 4 leading spaces right-align it to 50 columns.
    EXPECT_EQ(lineOf(records, "CODEGEN_MINIMAL_LOADS_NUM_FOR_BATCH_CLUSTERING"),
              "    CODEGEN_MINIMAL_LOADS_NUM_FOR_BATCH_CLUSTERING     [         2]\n");
}

TEST_F(KnobReportTest, FormatsValuesRightAlignedInTenColumns)
{
    Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL = "2";
    Configuration::POLICY_MAKER = "";
    Configuration::NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH = -12;
    Configuration::WEIGHTS_SURPLUS = 1.25;
    // Written with six significant digits as 0.333333. That is eight characters, so two spaces
    // fill the ten-column field.
    Configuration::SRR_POLICY_MAKER_WEIGHT_WA_FACTOR = 1.0 / 3.0;
    Configuration::CODEGEN_CLUSTER_NUM_BATCHES = 1234567;
    Configuration::BE_FORMAT_COMPRESSED = true;
    auto const records = report();

    struct Case {
        char const* name;
        char const* value;  // what stands between the brackets
    };
    Case const cases[] = {
        {"CODEGEN_PCODEGEN_GROUP_LEVEL", "         2"},
        {"POLICY_MAKER", "          "},
        {"NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH", "       -12"},
        {"WEIGHTS_SURPLUS", "      1.25"},
        {"SRR_POLICY_MAKER_WEIGHT_WA_FACTOR", "  0.333333"},
        {"CODEGEN_CLUSTER_NUM_BATCHES", "   1234567"},
        {"BE_FORMAT_COMPRESSED", "         1"},
        {"BE_BUILD_RELEASE", "         1"},
        {"GOLDEN", "         0"},
    };
    for (auto const& c : cases) {
        std::string const name = c.name;
        // Each line is the name right-aligned to 50 columns, five spaces, then the value
        // right-aligned to ten inside brackets. GOLDEN, at 6 characters, gets 44 leading spaces.
        // Booleans print as 1 or 0, and an empty string prints as ten spaces.
        EXPECT_EQ(lineOf(records, name), std::string(50 - name.size(), ' ') + name + "     [" + c.value + "]\n")
            << name;
    }
}

TEST_F(KnobReportTest, WideValueIsWrittenWholeAndStringStopsAtNul)
{
    // At 23 characters this value is wider than the field; it is written whole, with the brackets
    // moved out, not cut to ten.
    Configuration::POLICY_MAKER = "stratum_policy_maker_v2";
    // Five characters with a NUL in the middle. Only "ab", the part before the NUL, appears,
    // right-aligned as usual.
    Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL = std::string("ab\0cd", 5);
    auto const records = report();
    EXPECT_EQ(lineOf(records, "POLICY_MAKER"),
              "                                      POLICY_MAKER     [stratum_policy_maker_v2]\n");
    EXPECT_EQ(lineOf(records, "CODEGEN_PCODEGEN_GROUP_LEVEL"),
              "                      CODEGEN_PCODEGEN_GROUP_LEVEL     [        ab]\n");
}

TEST_F(KnobReportTest, ResetRestoresDefaults)
{
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    Configuration::POLICY_MAKER = "x";
    Configuration::WEIGHTS_SURPLUS = 7.0;
    // Only the three knobs changed above are set back here. CODEGEN_UNFLATTEN_OUTPUT was not
    // touched, and its check shows it reads true after the reset.
    Configuration::resetToDefaults();
    EXPECT_FALSE(Configuration::FRONTEND_USE_QUANTIZED_INPUT);
    EXPECT_EQ(Configuration::POLICY_MAKER, "");
    EXPECT_EQ(Configuration::WEIGHTS_SURPLUS, 1.0);
    EXPECT_TRUE(Configuration::CODEGEN_UNFLATTEN_OUTPUT);
}

TEST(KnobReport, NothingIsDeliveredBelowThreshold)
{
    // The threshold is 3 and every knob record is level 2, so no record reaches the capture.
    LogCapture capture(3);
    Configuration::printKnobList();
    EXPECT_TRUE(capture.records().empty());
}

} // namespace
