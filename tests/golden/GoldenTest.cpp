// Compiles each small network of cases.txt with qelmc and compares the
// listing with the expected file checked in beside it.
// With QELM_REGEN_GOLDEN=1 the expected files are rewritten instead.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct GoldenCase {
    std::string name;
    std::string network;
    std::vector<std::string> flags;
};

// Failure messages name the case, not its bytes.
void PrintTo(GoldenCase const& c, std::ostream* os) { *os << c.name; }

fs::path const kDir = QELM_TEST_DATA_DIR;

std::vector<GoldenCase> readCases()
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
        for (std::string flag; words >> flag;)
            c.flags.push_back(flag);
        cases.push_back(c);
    }
    return cases;
}

std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string quoted(std::string const& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool regenerating()
{
    char const* env = std::getenv("QELM_REGEN_GOLDEN");
    return env != nullptr && std::string(env) == "1";
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, ListingMatchesTheExpectedFile)
{
    GoldenCase const& c = GetParam();
    fs::path const work = fs::path(::testing::TempDir()) / ("golden_" + std::to_string(::getpid()) + "_" + c.name);
    fs::remove_all(work);
    fs::create_directories(work);

    std::string command = quoted(QELMC_PATH) + " " + quoted((kDir / "networks" / c.network).string()) + " -o " +
                          quoted((work / "listing").string());
    for (auto const& flag : c.flags)
        command += " " + quoted(flag);
    command += " 2> " + quoted((work / "stderr").string());
    int const status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << command << "\n" << readFile(work / "stderr");

    std::string const listing = readFile(work / "listing");
    ASSERT_FALSE(listing.empty());
    fs::path const expectedListing = kDir / "expected" / (c.name + ".listing");
    if (regenerating()) {
        writeFile(expectedListing, listing);
        return;
    }
    ASSERT_TRUE(fs::exists(expectedListing)) << expectedListing << " is missing; run scripts/regen-golden.sh";
    EXPECT_EQ(listing, readFile(expectedListing)) << "listing of " << c.name << " differs from " << expectedListing;
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Networks, GoldenTest, ::testing::ValuesIn(readCases()),
                         [](::testing::TestParamInfo<GoldenCase> const& info) { return info.param.name; });

} // namespace
