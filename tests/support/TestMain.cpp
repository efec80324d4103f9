// Entry point of every test program: runs each test inside a
// ProcessStateGuard, so that whatever one test sets (knobs, compile options,
// the log sink and threshold, the depthwise setting) is put back before the
// next one starts, in a fixture or not.
#include <gtest/gtest.h>

#include <optional>

#include "ProcessStateGuard.h"

namespace {

class ProcessStateListener : public ::testing::EmptyTestEventListener {
public:
    // Called before the fixture is built and after it is destroyed, so the
    // guard also covers fixture constructors, SetUp and TearDown.
    void OnTestStart(::testing::TestInfo const&) override { _guard.emplace(); }
    void OnTestEnd(::testing::TestInfo const&) override { _guard.reset(); }

private:
    std::optional<ProcessStateGuard> _guard;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
    return RUN_ALL_TESTS();
}
