// A compile must not depend on what ran before it in the same process, and a
// program that links the library must not see its diagnostics on stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CommandLine.h"
#include "Compilation.h"
#include "CompileOptions.h"
#include "Logging.h"
#include "NetJsonImporter.h"
#include "Shell.h"

namespace {

namespace fs = std::filesystem;

std::string const kSource = QELM_SOURCE_DIR;

// Data ids come from a process-wide counter that keeps counting across
// compiles; number them by first appearance so listings can be compared.
std::string withDataIdsRenumbered(std::string const& listing)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(listing);
    std::map<uint64_t, uint64_t> renumber;
    for (auto const& d : j["data"])
        renumber.emplace(d["id"].get<uint64_t>(), renumber.size());
    auto fix = [&renumber](nlohmann::ordered_json& v) {
        auto const it = renumber.find(v.get<uint64_t>());
        v = it == renumber.end() ? uint64_t(999999) : it->second;
    };
    for (auto& d : j["data"]) {
        fix(d["id"]);
        if (d.contains("base"))
            fix(d["base"]);
    }
    for (auto& op : j["ops"])
        for (char const* key : {"from", "from2", "into"})
            if (op.contains(key))
                fix(op[key]);
    for (char const* key : {"inputs", "outputs"})
        for (auto& v : j[key])
            fix(v);
    j.erase("inputFile");
    return j.dump(1);
}

std::string compileInProcess(std::vector<std::string> const& args)
{
    auto const cl = QELM::qelmc::parseCommandLine(args);
    auto network = QELM::netjson::importFile(cl.input, cl.overrides);
    QELM::Compilation compilation;
    NPU::Code code;
    EXPECT_EQ(compilation.run(code, network.get()), 0);
    return code.listing;
}

std::string compileInFreshProcess(std::vector<std::string> const& args)
{
    fs::path const out = fs::path(::testing::TempDir()) / ("fresh_" + std::to_string(::getpid()) + ".listing");
    std::string cmd = test_support::shellQuoted(QELMC_PATH);
    for (auto const& a : args)
        cmd += " " + test_support::shellQuoted(a);
    cmd += " -o " + test_support::shellQuoted(out.string()) + " 2>/dev/null";
    int const status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(out);
    return s.str();
}

class RepeatedCompileTest : public ::testing::Test {};

TEST_F(RepeatedCompileTest, EachCompileGivesTheListingOfAFreshProcess)
{
    // A plain compile turns output unflattening off; an SRR compile after it
    // must still unflatten its output as it does in a fresh process. The SoC
    // change moves the group-level and chain-length knobs back and forth.
    std::vector<std::string> const plain = {kSource + "/examples/tiny_cnn.json", "--soc", "1"};
    std::vector<std::string> const srr = {kSource + "/examples/small_cnn.json", "--policy-maker", "SRR", "--soc",
                                          "0"};
    std::vector<std::vector<std::string>> const sequence = {plain, srr, plain};
    for (auto const& args : sequence) {
        std::string const inProcess = withDataIdsRenumbered(compileInProcess(args));
        std::string const fresh = withDataIdsRenumbered(compileInFreshProcess(args));
        EXPECT_EQ(inProcess, fresh) << "compile of " << args[0] << " depends on the compiles before it";
    }
    EXPECT_NE(withDataIdsRenumbered(compileInProcess(srr)).find("\"Unflatten\""), std::string::npos)
        << "the SRR compile lost its output unflattening";
}

TEST_F(RepeatedCompileTest, TheLibraryIsQuietAtTheDefaultThreshold)
{
    auto network = QELM::netjson::importFile(kSource + "/examples/tiny_cnn.json");
    ASSERT_EQ(Logging::threshold(), Logging::kMaxLevel);
    QELM::Compilation compilation;
    NPU::Code code;
    ::testing::internal::CaptureStderr();
    int const result = compilation.run(code, network.get());
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");

    // The same records are there for whoever asks for them.
    Logging::setThreshold(Logging::kMinLevel);
    ::testing::internal::CaptureStderr();
    compilation.run(code, network.get());
    std::string const verbose = ::testing::internal::GetCapturedStderr();
    Logging::setThreshold(Logging::kMaxLevel);
    EXPECT_NE(verbose.find("QELM: "), std::string::npos) << "no Android record below the threshold";
}

// A refusal raised while a node is filled names that node's layer.
TEST(FillerRefusal, NamesTheLayerBeingFilled)
{
    nlohmann::json net = nlohmann::json::parse(std::ifstream(kSource + "/examples/tiny_cnn.json"));
    std::string const last = net["layers"].back()["outputs"][0];
    net["layers"].push_back({{"name", "cut"}, {"type", "Slice"}, {"inputs", {last}}, {"outputs", {"cut"}}});
    auto network = QELM::netjson::importText(net.dump(), "slice.json", kSource + "/examples");
    QELM::Compilation compilation;
    NPU::Code code;
    try {
        compilation.run(code, network.get());
        ADD_FAILURE() << "a slice compiled";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("layer 'cut' (Slice): ", 0), 0u) << e.what();
    }
}

} // namespace
