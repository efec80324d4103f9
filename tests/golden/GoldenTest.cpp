// Compiles each small network of cases.txt with qelmc. A network with a
// .checks file beside it is checked by FileCheck against those lines (the
// facts the case exists to show); the others are whole-listing smoke tests,
// compared with the expected file checked in for them.
// With QELM_REGEN_GOLDEN=1 the expected whole listings are rewritten instead.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingCheck.h"

namespace {

namespace fs = std::filesystem;
using test_support::readWholeFile;

struct GoldenCase {
    std::string name;
    std::string network;
    std::vector<std::string> flags;
};

// Failure messages name the case, not its bytes.
void PrintTo(GoldenCase const& c, std::ostream* os) { *os << c.name; }

fs::path const kDir = QELM_TEST_DATA_DIR;

fs::path networkOf(GoldenCase const& c) { return kDir / "networks" / c.network; }

bool hasChecks(GoldenCase const& c) { return test_support::checksOf(networkOf(c)) != networkOf(c); }

// The cases of cases.txt whose network has (or has not) a .checks file.
std::vector<GoldenCase> readCases(bool checked)
{
    std::vector<GoldenCase> cases;
    std::ifstream in(kDir / "cases.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        GoldenCase c;
        if (!(words >> c.name) || c.name[0] == '#')
            continue;
        words >> c.network;
        // %S stands for this folder, so a case can name its data files.
        for (std::string flag; words >> flag;) {
            for (std::size_t at = flag.find("%S"); at != std::string::npos; at = flag.find("%S", at))
                flag.replace(at, 2, kDir.string());
            c.flags.push_back(flag);
        }
        if (hasChecks(c) == checked)
            cases.push_back(c);
    }
    return cases;
}

void writeFile(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool regenerating()
{
    char const* env = std::getenv("QELM_REGEN_GOLDEN");
    return env != nullptr && std::string(env) == "1";
}

std::string caseName(::testing::TestParamInfo<GoldenCase> const& info) { return info.param.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, ListingMatchesTheExpectedFile)
{
    GoldenCase const& c = GetParam();
    fs::path const work = test_support::freshWorkDir("golden_" + c.name);
    auto const compiled = test_support::compileListing(networkOf(c), c.flags, work);
    ASSERT_TRUE(compiled.ok) << compiled.message;

    fs::path const expectedListing = kDir / "expected" / (c.name + ".listing");
    if (regenerating()) {
        writeFile(expectedListing, compiled.listing);
        return;
    }
    ASSERT_TRUE(fs::exists(expectedListing)) << expectedListing << " is missing; run scripts/regen-golden.sh";
    EXPECT_EQ(compiled.listing, readWholeFile(expectedListing))
        << "listing of " << c.name << " differs from " << expectedListing;
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Networks, GoldenTest, ::testing::ValuesIn(readCases(false)), caseName);

class CheckedListingTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CheckedListingTest, ListingPassesTheChecksBesideTheNetwork)
{
    GoldenCase const& c = GetParam();
    auto const result = test_support::checkListing(networkOf(c), c.flags, "checked_" + c.name);
    EXPECT_TRUE(result.passed) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Networks, CheckedListingTest, ::testing::ValuesIn(readCases(true)), caseName);

// The checks can fail: a check line the listing does not bear out is reported
// with FileCheck's own explanation.
TEST(ListingCheck, ReportsACheckTheListingDoesNotBearOut)
{
    fs::path const work = test_support::freshWorkDir("refuted");
    writeFile(work / "listing", "{\n  \"data\": [\n    {\"id\": 0, \"kind\": \"Feature\", \"extents\": [1, 3, 4, 4]}\n");
    writeFile(work / "wrong.checks", "# CHECK: \"extents\": [1, 3, 4, 4]\n# CHECK-NOT: \"Feature\"\n"
                                     "# CHECK: \"kind\": \"Concat\"\n");
    auto const result = test_support::fileCheck(work / "wrong.checks", work / "listing");
    EXPECT_FALSE(result.passed);
    EXPECT_NE(result.output.find("\"kind\": \"Concat\""), std::string::npos) << result.output;

    writeFile(work / "right.checks", "# CHECK: {\"id\": [[IN:[0-9]+]], \"kind\": \"Feature\", \"extents\": [1, 3, 4, 4]\n");
    auto const passing = test_support::fileCheck(work / "right.checks", work / "listing");
    EXPECT_TRUE(passing.passed) << passing.output;
    fs::remove_all(work);
}

} // namespace
