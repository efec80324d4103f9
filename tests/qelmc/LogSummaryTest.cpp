// qelmc's presentation of library log records: folded with counts at the
// error level, every record as it comes below it.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogSummary.h"

namespace {

using qelm::qelmc::LogPresenter;

// Builds a record of origin Named at level 4 under the tag "NNGraphCgObject"; callers pass the
// text with its trailing newline, and the presenter prints it once without doubling the line end.
Logging::Record named(std::string text) { return {Logging::Origin::Named, 4, "NNGraphCgObject", std::move(text)}; }

TEST(LogPresenterTest, FoldsRepeatedTextsAtTheErrorLevel)
{
    std::ostringstream out;
    // At Logging::kMaxLevel nothing is written on take; flush prints each distinct text once, in
    // order of first arrival, with a count when it came more than once, and the Android record
    // keeps its "QELM: " tag prefix.
    LogPresenter presenter(Logging::kMaxLevel, out);
    presenter.take(named("Unsupported FusedActivation type\n"));
    presenter.take({Logging::Origin::Android, 6, "QELM", "fail to inference"});
    presenter.take(named("Unsupported FusedActivation type\n"));
    presenter.take(named("Unsupported FusedActivation type\n"));
    EXPECT_EQ(out.str(), "") << "folded records wait for the end of the compile";
    presenter.flush();
    EXPECT_EQ(out.str(), "Unsupported FusedActivation type (3 times)\nQELM: fail to inference\n");
    // A second flush writes nothing more, so the first one empties what was folded.
    presenter.flush();
    EXPECT_EQ(out.str(), "Unsupported FusedActivation type (3 times)\nQELM: fail to inference\n");
}

TEST(LogPresenterTest, ShowsEveryRecordBelowTheErrorLevel)
{
    std::ostringstream out;
    // Below the error level each record is written on arrival, with no folding and no count.
    LogPresenter presenter(0, out);
    presenter.take(named("same\n"));
    presenter.take(named("same\n"));
    EXPECT_EQ(out.str(), "same\nsame\n");
}

} // namespace

namespace {

// Left-out activation records vanish from the counts too; every other record
// stays, also one with the same text from elsewhere.
TEST(LogPresenterTest, LeavesOutOnlyTheResolvedActivationRecords)
{
    std::ostringstream out;
    LogPresenter presenter(Logging::kMaxLevel, out);
    presenter.take(named("Unsupported FusedActivation type\n"));
    presenter.take({Logging::Origin::Named, 4, "Elsewhere", "Unsupported FusedActivation type\n"});
    presenter.take(named("Unsupported FusedActivation type\n"));
    presenter.take(named("No FusedActivation type\n"));
    presenter.take(named("Unsupported FusedActivation type\n"));
    // activationRecords holds only texts under the NNGraphCgObject tag, with the newline stripped:
    // the "Elsewhere" record is absent although its text matches.
    ASSERT_EQ(presenter.activationRecords(),
              (std::vector<std::string>{"Unsupported FusedActivation type", "Unsupported FusedActivation type",
                                        "No FusedActivation type", "Unsupported FusedActivation type"}));
    // One flag per activationRecords entry, true to drop it: entries 0, 2 and 3 go, entry 1 stays
    // and folds with the "Elsewhere" record, giving the count of 2.
    presenter.leaveOut({true, false, true, true});
    presenter.flush();
    EXPECT_EQ(out.str(), "Unsupported FusedActivation type (2 times)\n");
}

} // namespace
