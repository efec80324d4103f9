// Logging, the Android log shim, the fatal assertion and the target setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "Logging.h"
#include "QelmAssert.h"
#include "SocSupport.h"
#include "android/log.h"

namespace {

using ::testing::HasSubstr;

// Counts how often it is formatted, to show filtered records are not built.
struct Expensive {
    // Points at a counter owned by the test, so formatting can be counted from outside.
    int* formatted;
};
std::ostream& operator<<(std::ostream& os, Expensive const& e)
{
    ++*e.formatted;
    return os << "expensive";
}

TEST(Logging, ThresholdFiltersByLevel)
{
    LogCapture capture(2);
    // With threshold 2, levels 0 and 1 are dropped. Each pass makes its own point, so each kept
    // line is a separate record.
    for (Logging::Level level = 0; level <= 4; ++level) {
        Logging::NamedPoint np("Filter");
        np.stream(level) << "level " << level << std::endl;
    }
    EXPECT_THAT(capture.lines(), ::testing::ElementsAre("level 2", "level 3", "level 4"));
    EXPECT_EQ(capture.records()[0].name, "Filter");
    EXPECT_EQ(capture.records()[0].level, 2);
    EXPECT_EQ(capture.records()[0].origin, Logging::Origin::Named);

    // kOff suppresses even kMaxLevel, the highest level.
    Logging::setThreshold(Logging::kOff);
    {
        Logging::GlobalPoint gp;
        gp.stream(Logging::kMaxLevel) << "hidden" << std::endl;
    }
    EXPECT_EQ(capture.records().size(), 3u);
}

TEST(Logging, EachPointDeliversExactlyOneRecord)
{
    LogCapture capture(0);
    {
        Logging::NamedPoint np("Two");
        np.stream(1) << "first" << std::endl;
        np.stream(1) << "second" << std::endl;
        Logging::GlobalPoint gp;
        gp.stream(2) << "a" << std::endl;
        gp.stream(2) << "b" << std::endl;
        // A point holds its text until it is destroyed, and all lines written to one point join
        // into a single record.
        EXPECT_TRUE(capture.records().empty()) << "delivered before the point ended";
    }
    ASSERT_EQ(capture.records().size(), 2u);
    // The global point was declared after the named one, so it is destroyed first and its record
    // arrives first.
    EXPECT_EQ(capture.records()[0].text, "a\nb\n");
    EXPECT_EQ(capture.records()[0].origin, Logging::Origin::Global);
    EXPECT_EQ(capture.records()[1].text, "first\nsecond\n");

    { Logging::NamedPoint unused("Silent"); }
    EXPECT_EQ(capture.records().size(), 2u) << "a point never written to delivers nothing";
}

TEST(Logging, RecordBelowThresholdIsNotBuilt)
{
    LogCapture capture(3);
    int formatted = 0;
    {
        Logging::NamedPoint np("Cheap");
        // Below the threshold the stream is left in a failed state, so the writes do nothing. The
        // enabled() check also skips building the costly argument, and the counter stays 0.
        std::ostream& os = np.stream(1);
        os << 42 << "text" << std::endl;
        EXPECT_TRUE(os.bad());
        if (Logging::enabled(1))
            os << Expensive{&formatted};
    }
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(Logging, DefaultSinkIsStandardErrorAndIsRestored)
{
    {
        LogCapture capture(0);
        Logging::NamedPoint np("Captured");
        np.stream(0) << "to capture" << std::endl;
    }
    // After the capture ends the default sink, standard error, is active again. The threshold is
    // set to 0 so the level-0 line passes.
    Logging::setThreshold(0);
    ::testing::internal::CaptureStderr();
    {
        Logging::NamedPoint np("Plain");
        np.stream(0) << "to stderr" << std::endl;
    }
    // Through the default sink the shim writes the tag, a colon and a space before the text, and
    // adds the newline the message lacks.
    __android_log_print(ANDROID_LOG_DEBUG, "QELM", "no newline");
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "to stderr\nQELM: no newline\n");
}

TEST(AndroidLog, FormatsAndDeliversWithTagAndPriority)
{
    LogCapture capture(Logging::kMinLevel);
    // The 3000-character argument must arrive in full inside the record.
    std::string const longArg(3000, 'x');
    int const n = __android_log_print(ANDROID_LOG_DEBUG, "QELM", "%s[%s:%d][%s] slope_data(%d), %s",
                                      "[Marlo][KivaDriver][QELM_ONDEVICE]", "setScale", 120, "v1.4.1", 128,
                                      longArg.c_str());
    // %zu formats the size and %% gives one percent sign, so the text is "7%".
    __android_log_print(ANDROID_LOG_ERROR, "Other", "%zu%%", static_cast<std::size_t>(7));
    ASSERT_EQ(capture.records().size(), 2u);
    auto const& r = capture.records()[0];
    std::string const expected = "[Marlo][KivaDriver][QELM_ONDEVICE][setScale:120][v1.4.1] slope_data(128), " + longArg;
    EXPECT_EQ(r.text, expected);
    // The return value is the length of the formatted text.
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(r.origin, Logging::Origin::Android);
    EXPECT_EQ(r.level, ANDROID_LOG_DEBUG);
    EXPECT_EQ(r.name, "QELM");
    EXPECT_EQ(capture.records()[1].text, "7%");
    EXPECT_EQ(capture.records()[1].name, "Other");
    EXPECT_EQ(capture.records()[1].level, ANDROID_LOG_ERROR);
}

TEST(AndroidLog, ObeysTheThresholdThroughItsPriority)
{
    // Debug (3) stands for level 1, error (6) for level 4.
    LogCapture capture(Logging::kMaxLevel);
    // A message filtered by the threshold returns 0.
    EXPECT_EQ(__android_log_print(ANDROID_LOG_DEBUG, "QELM", "%s", "hidden"), 0);
    __android_log_print(ANDROID_LOG_ERROR, "QELM", "%s", "shown");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "shown");
}

int failingInvariant(int value)
{
    // __LINE__ sits on the assertion's line, so the returned value is that line.
    QELM_ASSERT(value + 1 == 3); int const line = __LINE__;
    return line;
}

TEST(QelmAssertDeathTest, MessageNamesExpressionFunctionPathAndLine)
{
    // 2 + 1 == 3 holds, so the call returns normally.
    int const line = failingInvariant(2);  // holds, and returns the assertion's line
    std::string const pattern = "value \\+ 1 == 3.*int .*failingInvariant\\(int\\).*tests/platform/ServicesTest\\.cpp.*" +
                                std::to_string(line);
    // The message must contain, in this order, the expression, the function signature, the path
    // and the line.
    EXPECT_DEATH(failingInvariant(5), pattern);
    // The path is relative to the repository, not the absolute build path.
    EXPECT_DEATH(failingInvariant(5), "file tests/platform/ServicesTest\\.cpp");
}

TEST(SocSupport, DepthwiseOptimisationFollowsTheSetting)
{
    // Assumes the setting starts off. The test then checks that both settings are reported back.
    EXPECT_FALSE(SocSupportsDwOpt());
    SetSocSupportsDwOpt(true);
    EXPECT_TRUE(SocSupportsDwOpt());
    SetSocSupportsDwOpt(false);
    EXPECT_FALSE(SocSupportsDwOpt());
}

} // namespace
