// ListingCheck: compiles a network file with qelmc into a backend listing and
// runs LLVM's FileCheck over it.
//
// The check lines of a network live beside it: in the network file itself
// when its format has comments that can carry them, else in a file of the same
// name ending in .checks (our JSON networks). checkListing() hands back
// FileCheck's verdict and its full output for the failure message. A missing
// FileCheck is a failure, not a skip: scripts/deps.sh installs it.
//
// Needs QELMC_PATH (a test folder gets it when the qelmc target exists) and
// FILECHECK_PATH (tests/CMakeLists.txt; empty when FileCheck was not found).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Shell.h"

namespace test_support {

struct ListingResult {
    bool ok = false;
    std::string listing;  // the listing when ok
    std::string message;  // why not, with qelmc's standard error
};

struct CheckResult {
    bool passed = false;
    std::string output;  // FileCheck's output, or why it could not run
};

// A fresh work folder under the system's temporary folder, one per case.
inline std::filesystem::path freshWorkDir(std::string const& name)
{
    auto const dir = std::filesystem::temp_directory_path() /
                     ("qelm_listing_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

#ifdef QELMC_PATH
// `qelmc NETWORK -o WORK/listing FLAGS...`.
inline ListingResult compileListing(std::filesystem::path const& network, std::vector<std::string> const& flags,
                                    std::filesystem::path const& work)
{
    std::string command = shellQuoted(QELMC_PATH) + " " + shellQuoted(network.string()) + " -o " +
                          shellQuoted((work / "listing").string());
    for (auto const& flag : flags)
        command += " " + shellQuoted(flag);
    ListingResult r;
    int const code = runLogged(command, work / "qelmc.log");
    if (code != 0) {
        r.message = command + "\nexited with " + std::to_string(code) + ":\n" + readWholeFile(work / "qelmc.log");
        return r;
    }
    r.listing = readWholeFile(work / "listing");
    r.ok = !r.listing.empty();
    if (!r.ok)
        r.message = command + "\nwrote an empty listing";
    return r;
}
#endif

// Where the check lines of a network are: NETWORK.checks beside it when that
// exists, else the network file itself.
inline std::filesystem::path checksOf(std::filesystem::path const& network)
{
    auto checks = network;
    checks.replace_extension(".checks");
    return std::filesystem::exists(checks) ? checks : network;
}

// FileCheck CHECKS --input-file LISTING.
inline CheckResult fileCheck(std::filesystem::path const& checks, std::filesystem::path const& listing)
{
    std::string const tool = FILECHECK_PATH;
    if (tool.empty() || !std::filesystem::exists(tool))
        return {false, "FileCheck is not installed (Debian's llvm-14-tools; scripts/deps.sh installs it)"};
    auto const log = listing.parent_path() / "filecheck.log";
    int const code = runLogged(shellQuoted(tool) + " " + shellQuoted(checks.string()) + " --input-file=" +
                                   shellQuoted(listing.string()),
                               log);
    return {code == 0, readWholeFile(log)};
}

#ifdef QELMC_PATH
// Compiles the network and checks its listing against the network's checks.
inline CheckResult checkListing(std::filesystem::path const& network, std::vector<std::string> const& flags,
                                std::string const& caseName)
{
    auto const work = freshWorkDir(caseName);
    ListingResult const compiled = compileListing(network, flags, work);
    if (!compiled.ok)
        return {false, compiled.message};
    CheckResult r = fileCheck(checksOf(network), work / "listing");
    if (r.passed)
        std::filesystem::remove_all(work);
    else
        r.output += "\n(listing kept in " + (work / "listing").string() + ")";
    return r;
}
#endif

} // namespace test_support
