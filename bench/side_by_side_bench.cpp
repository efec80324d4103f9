// Our compile of each shared .tflite model beside the peer runtime's work on
// the same file, in one process, by wall-clock time.
//
//   side_by_side_bench [--rounds N] [MODEL.tflite ...]
//
// Ours is what `qelmc MODEL -o /dev/null` does after reading its command line:
// TFLite import, Compilation::run, the listing written to /dev/null, the log
// records folded as qelmc folds them. The peer's is Arm NN's TFLite parser
// (CreateNetworkFromBinaryFile) and armnn::Optimize for CpuRef; its runtime
// and parser are made once, before any timing. Each round times both, taking
// turns at going first; one untimed round of each comes before. Destroying
// the results is not timed on either side. Prints the median of each and
// their ratio; without the peer (see bench/CMakeLists.txt) our column alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogSummary.h"
#include "NPUNetwork.h"
#include "ProcessStateGuard.h"
#include "TfliteImporter.h"

#ifdef QELM_HAVE_PEER
#include "PeerCompile.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Enough rounds for a steady median while the whole run stays near a minute.
constexpr int kRoundsSmall = 31;
constexpr int kRoundsLarge = 15;
constexpr std::uintmax_t kLargeModelBytes = std::uintmax_t(1) << 20;

struct OurCompile {
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
    NPU::Code code;
};

// Fills `out`; returns why the model was not compiled, or nothing.
std::string compileOurs(std::string const& path, QELM::qelmc::LogPresenter& logs, std::unique_ptr<OurCompile>& out)
{
    out = std::make_unique<OurCompile>();
    try {
        out->imported = QELM::tflite::importFile(path);
        QELM::CompileOptions const implied = QELM::CompileOptions::GetInstance();
        QELM::tflite::refuseContradictingOptions(implied);
        logs.flush();
        int const rc = out->compilation.run(out->code, out->imported.network.get());
        logs.flush();
        if (rc != QELM::Compilation::kSuccess)
            return "compilation failed with result " + std::to_string(rc);
        std::ofstream devNull("/dev/null", std::ios::binary);
        devNull << out->code.listing;
        benchmark::DoNotOptimize(out->code.listing.data());
    } catch (std::exception const& e) {
        logs.flush();
        return e.what();
    }
    return {};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One timed side of a round: returns milliseconds, or an error.
struct Side {
    std::function<std::string(double& ms)> run;
    std::vector<double> times;
    std::string error;
};

void runRound(Side& side)
{
    if (!side.error.empty())
        return;
    double ms = 0;
    side.error = side.run(ms);
    if (side.error.empty())
        side.times.push_back(ms);
}

std::string fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::vector<std::string> sharedModels(std::string const& dir)
{
    std::vector<std::string> models;
    for (auto const& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".tflite")
            models.push_back(entry.path().string());
    std::sort(models.begin(), models.end());
    return models;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<int> rounds;
    std::vector<std::string> models;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            rounds = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "usage: side_by_side_bench [--rounds N] [MODEL.tflite ...]\n";
            return 1;
        } else {
            models.push_back(arg);
        }
    }
    if (models.empty()) {
        std::string const dir = QELM_SHARED_DIR "/models";
        if (!fs::is_directory(dir)) {
            std::cout << "shared models not available: " << dir << ": nothing to time\n";
            return 0;
        }
        models = sharedModels(dir);
        if (models.empty()) {
            std::cout << "no .tflite model in " << dir << ": nothing to time\n";
            return 0;
        }
    }

    ProcessStateGuard processState;
    std::ostream discard(nullptr);
    // qelmc's default: errors only, each distinct text folded into one line.
    QELM::qelmc::LogPresenter logs(Logging::kMaxLevel, discard);
    QELM::qelmc::installLogPresenter(logs, Logging::kMaxLevel);

    std::string peerError;  // why the peer cannot run at all
#ifdef QELM_HAVE_PEER
    armnn::IRuntimePtr runtime = peer::createRuntime(peerError);
    armnnTfLiteParser::ITfLiteParserPtr parser = armnnTfLiteParser::ITfLiteParser::Create();
    if (!peerError.empty())
        std::cout << "peer runtime unusable: " << peerError << "\n";
    bool const withPeer = true;
    std::cout << "peer: Arm NN (libarmnn " << ARMNN_VERSION << "), TfLiteParser + Optimize for " << peer::kBackend << "\n";
#else
    bool const withPeer = false;
    std::cout << "peer runtime not installed (libarmnn-dev, libarmnntfliteparser-dev, libarmnn-cpuref-backend22): "
                 "peer timings skipped\n";
#endif
    std::cout << "median wall time per compile, in-process\n\n";
    if (withPeer)
        std::cout << "| model                              | rounds |  qelm ms |  peer ms | qelm / peer |\n"
                     "|------------------------------------|-------:|---------:|---------:|------------:|\n";
    else
        std::cout << "| model                              | rounds |  qelm ms |\n"
                     "|------------------------------------|-------:|---------:|\n";

    std::vector<std::string> notes;
    for (std::string const& path : models) {
        std::string const name = fs::path(path).filename().string();
        std::error_code ec;
        int const n = rounds.value_or(fs::file_size(path, ec) > kLargeModelBytes && !ec ? kRoundsLarge : kRoundsSmall);

        Side ours;
        ours.run = [&](double& ms) {
            // Every compile starts from the options the first one found.
            std::unique_ptr<OurCompile> result;
            std::optional<ProcessStateGuard> round(std::in_place);
            auto const start = Clock::now();
            std::string error = compileOurs(path, logs, result);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return error;
        };
        Side theirs;
#ifdef QELM_HAVE_PEER
        theirs.error = peerError;
        theirs.run = [&](double& ms) {
            auto const start = Clock::now();
            peer::Compiled const compiled = peer::parseAndOptimise(*parser, *runtime, path);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return compiled.error;
        };
#endif
        // The untimed round: file cache, lazy loading, first allocations.
        runRound(ours);
        if (withPeer)
            runRound(theirs);
        ours.times.clear();
        theirs.times.clear();
        for (int r = 0; r < n; ++r) {
            Side& first = r % 2 == 0 || !withPeer ? ours : theirs;
            Side& second = &first == &ours ? theirs : ours;
            runRound(first);
            if (withPeer)
                runRound(second);
        }

        std::string row = "| " + name + std::string(name.size() < 34 ? 34 - name.size() : 0, ' ') + " | ";
        char cells[96];
        std::snprintf(cells, sizeof cells, "%6d | ", n);
        row += cells;
        std::string const ourCell = ours.error.empty() ? fixed(median(ours.times), 2) : "failed";
        std::snprintf(cells, sizeof cells, "%8s |", ourCell.c_str());
        row += cells;
        if (!ours.error.empty())
            notes.push_back(name + ": qelm: " + ours.error);
        if (withPeer) {
            std::string const peerCell = theirs.error.empty() ? fixed(median(theirs.times), 2) : "failed";
            std::string const ratio = ours.error.empty() && theirs.error.empty()
                                          ? fixed(median(ours.times) / median(theirs.times), 2)
                                          : "-";
            std::snprintf(cells, sizeof cells, " %8s | %11s |", peerCell.c_str(), ratio.c_str());
            row += cells;
            if (!theirs.error.empty() && theirs.error != peerError)
                notes.push_back(name + ": peer: " + theirs.error);
        }
        std::cout << row << "\n" << std::flush;
    }
    for (auto const& note : notes)
        std::cout << "\n" << note;
    std::cout << (notes.empty() ? "" : "\n");
    return 0;
}
