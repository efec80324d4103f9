// The guard every test runs in: whatever a test changes of the process state
// is back as it was once the guard goes, nested guards included.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProcessStateGuard.h"

namespace {

// One value from each kind of state the guard keeps: knobs of bool, string, double and int type,
// compile options, the log threshold, whether a sink is installed, and the depthwise setting.
struct StateSeen {
    bool irStat;
    std::string groupLevel;
    double weightsSurplus;
    int batches;
    std::string framework;
    uint32_t socType;
    uint32_t shapeLayout;
    Logging::Level threshold;
    bool hasSink;
    bool dwOpt;
};

StateSeen seen()
{
    // Only the presence of a sink is recorded, so expectSame compares the sink as present or
    // absent.
    auto const& o = QELM::CompileOptions::GetInstance();
    return {Configuration::IR_STAT,
            Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL,
            Configuration::WEIGHTS_SURPLUS,
            Configuration::CODEGEN_CLUSTER_NUM_BATCHES,
            o.framework,
            o.socType,
            o.shapeLayout,
            Logging::threshold(),
            static_cast<bool>(Logging::currentSink()),
            SocSupportsDwOpt()};
}

void expectSame(StateSeen const& a, StateSeen const& b)
{
    EXPECT_EQ(a.irStat, b.irStat);
    EXPECT_EQ(a.groupLevel, b.groupLevel);
    EXPECT_EQ(a.weightsSurplus, b.weightsSurplus);
    EXPECT_EQ(a.batches, b.batches);
    EXPECT_EQ(a.framework, b.framework);
    EXPECT_EQ(a.socType, b.socType);
    EXPECT_EQ(a.shapeLayout, b.shapeLayout);
    EXPECT_EQ(a.threshold, b.threshold);
    EXPECT_EQ(a.hasSink, b.hasSink);
    EXPECT_EQ(a.dwOpt, b.dwOpt);
}

// Changes every kind of state the guard keeps, away from whatever it was.
void changeEverything()
{
    Configuration::IR_STAT = !Configuration::IR_STAT;
    Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL += "7";
    Configuration::WEIGHTS_SURPLUS += 0.5;
    Configuration::CODEGEN_CLUSTER_NUM_BATCHES += 3;
    auto& o = QELM::CompileOptions::GetInstance();
    o.framework += "x";
    // Adding 2 always changes the value, whatever it was.
    o.socType += 2;
    // Toggles between 0 and 1, so the value differs from any starting value.
    o.shapeLayout = o.shapeLayout ? 0 : 1;
    // Swaps between 1 and 3, so the threshold changes from any starting level.
    Logging::setThreshold(Logging::threshold() == 1 ? 3 : 1);
    // Clears the sink if one is set, and otherwise installs a do-nothing sink, so hasSink flips.
    Logging::setSink(Logging::currentSink() ? Logging::Sink() : Logging::Sink([](Logging::Record const&) {}));
    SetSocSupportsDwOpt(!SocSupportsDwOpt());
}

TEST(ProcessStateGuard, PutsBackEveryKindOfState)
{
    StateSeen const before = seen();
    {
        ProcessStateGuard guard;
        changeEverything();
        StateSeen const changed = seen();
        // These checks prove the changes took effect. The final comparison then shows that state
        // was restored, not just left untouched.
        EXPECT_NE(changed.irStat, before.irStat);
        EXPECT_NE(changed.framework, before.framework);
        EXPECT_NE(changed.threshold, before.threshold);
        EXPECT_NE(changed.hasSink, before.hasSink);
        EXPECT_NE(changed.dwOpt, before.dwOpt);
    }
    expectSame(seen(), before);
}

TEST(ProcessStateGuard, NestedGuardsPutBackTheirOwnStartingPoint)
{
    ProcessStateGuard outer;
    changeEverything();
    // innerStart is already away from the test's starting state. Getting back to it shows the
    // inner guard saved the state it found, not the outer guard's.
    StateSeen const innerStart = seen();
    {
        ProcessStateGuard inner;
        changeEverything();
    }
    expectSame(seen(), innerStart);
    // An installed sink, not only the default, is put back as the same sink.
    int delivered = 0;
    Logging::setSink([&delivered](Logging::Record const&) { ++delivered; });
    Logging::setThreshold(0);
    {
        ProcessStateGuard inner;
        // The inner guard must reinstall the counting sink after this sink is cleared.
        Logging::setSink(nullptr);
    }
    {
        Logging::NamedPoint point("Guard");
        point.stream(0) << "after" << std::endl;
    }
    // Exactly one record: the one written after the inner guard ended. The count shows the
    // counting sink itself came back, not a default sink.
    EXPECT_EQ(delivered, 1);
}

TEST(ProcessStateGuard, LogCaptureHandsBackTheSinkItFound)
{
    int delivered = 0;
    Logging::setSink([&delivered](Logging::Record const&) { ++delivered; });
    Logging::setThreshold(0);
    {
        // While the capture lives, the "inside" record goes to the capture and not to the counter.
        // Once the capture is destroyed, "outside" reaches the counter again.
        LogCapture capture;
        Logging::NamedPoint point("Captured");
        point.stream(0) << "inside" << std::endl;
    }
    {
        Logging::NamedPoint point("Outside");
        point.stream(0) << "outside" << std::endl;
    }
    EXPECT_EQ(delivered, 1);
}

} // namespace
