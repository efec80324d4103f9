// qelmc: reads a network file, compiles it, writes the backend's listing.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "CompileOptions.h"
#include "ImportCore.h"
#include "LogSummary.h"
#include "Compilation.h"
#include "Logging.h"
#include "NNGraphDot.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "OutputFiles.h"
#include "ResolvedRecords.h"
#include "RunCommand.h"
#include "TfliteImporter.h"

namespace {

using QELM::qelmc::CommandLine;

// Exit codes of our own; the others are Compilation::run's results.
constexpr int kUsageError = 1;
constexpr int kInputRefused = 2;

// The file's bytes choose its importer, not its name.
std::shared_ptr<QELM::NNNetwork> importNetwork(CommandLine const& cl, QELM::importcore::FileFormat format,
                                               std::vector<std::string>& int8Tensors, QELM::qelmc::EdgeOrder& order)
{
    if (format == QELM::importcore::FileFormat::Json) {
        // A JSON network's inputs and outputs come in the order of its layers.
        std::vector<std::string> layers;
        auto network = QELM::netjson::importFile(cl.input, cl.overrides, layers);
        order.inputs = layers;
        order.outputs = std::move(layers);
        return network;
    }

    // The importer fills the options it implies; the flags go in before it
    // (it may read them) and again after (they win).
    for (auto const& o : cl.overrides)
        QELM::importcore::applyOption(*o.option, o.value);
    QELM::tflite::ImportResult result = QELM::tflite::importFile(cl.input);
    QELM::CompileOptions const implied = QELM::CompileOptions::GetInstance();
    for (auto const& o : cl.overrides)
        QELM::importcore::applyOption(*o.option, o.value);
    try {
        QELM::tflite::refuseContradictingOptions(implied);
    } catch (QELM::tflite::ImportError const& e) {
        throw QELM::tflite::ImportError(cl.input + ": " + e.what());
    }
    if (!result.hostLayers.empty()) {
        std::string names;
        for (auto const& n : result.hostLayers)
            names += (names.empty() ? "" : ", ") + n;
        std::cerr << "qelmc: left to the host: " << names << "\n";
    }
    for (auto const& c : result.hostConversions)
        std::cerr << "qelmc: the host converts " << c << "\n";
    int8Tensors = result.int8Tensors;
    order.inputs = result.inputOrder;
    order.outputs = result.outputOrder;
    return result.network;
}

int writeListing(CommandLine const& cl, std::string const& listing)
{
    if (cl.output.empty()) {
        errno = 0;
        std::cout << listing << std::flush;
        if (!std::cout) {
            int const error = errno;
            std::cerr << "qelmc: cannot write the listing to standard output: "
                      << (error ? std::strerror(error) : "unknown error") << "\n";
            return kUsageError;
        }
        return 0;
    }
    std::string why;
    if (!QELM::qelmc::writeWholeFile(cl.output, listing, why)) {
        std::cerr << "qelmc: cannot write '" << cl.output << "': " << why << "\n";
        return kUsageError;
    }
    return 0;
}

std::string orderFile(CommandLine const& cl) { return cl.orderDir + "/order.json"; }

// Every file qelmc reads from the command line.
std::vector<QELM::qelmc::RoleFile> inputFiles(CommandLine const& cl)
{
    std::vector<QELM::qelmc::RoleFile> files = {{"the network file", cl.input}};
    for (std::size_t k = 0; k < cl.runInputs.size(); ++k)
        files.push_back({"--run input " + std::to_string(k), cl.runInputs[k]});
    if (!cl.labels.empty())
        files.push_back({"the --labels file", cl.labels});
    return files;
}

// The files qelmc writes whatever the network: the listing, the picture,
// the order file.
std::vector<QELM::qelmc::RoleFile> fixedOutputFiles(CommandLine const& cl)
{
    std::vector<QELM::qelmc::RoleFile> files;
    if (!cl.output.empty())
        files.push_back({"-o", cl.output});
    if (!cl.dotFile.empty())
        files.push_back({"--dot", cl.dotFile});
    if (!cl.orderDir.empty())
        files.push_back({"--order-dir", orderFile(cl)});
    return files;
}

// Nothing is written unless no output lands on an input or on another output.
bool outputsAreSafe(std::vector<QELM::qelmc::RoleFile> const& inputs,
                    std::vector<QELM::qelmc::RoleFile> const& outputs)
{
    std::string const clash = QELM::qelmc::findClash(inputs, outputs);
    if (clash.empty())
        return true;
    std::cerr << "qelmc: " << clash << "; nothing was written\n";
    return false;
}

bool writeDotText(CommandLine const& cl, std::string const& text)
{
    std::string why;
    if (QELM::qelmc::writeWholeFile(cl.dotFile, text, why))
        return true;
    std::cerr << "qelmc: cannot write '" << cl.dotFile << "': " << why << "\n";
    return false;
}

// With --run the listing is written only to a file given by -o, so that
// standard output carries the run's report alone.
int runCompiled(CommandLine const& cl, bool tflite, std::string const& listing, QELM::NNGraphCgObject const& graph,
                std::vector<std::string> const& int8Tensors, QELM::qelmc::EdgeOrder const& order)
{
    if (!cl.output.empty())
        if (int const rc = writeListing(cl, listing))
            return rc;
    // TFLite tensors are N,H,W,C; a JSON network says so by its shape layout.
    bool const nhwc = tflite || QELM::CompileOptions::GetInstance().shapeLayout != 0;
    return QELM::qelmc::runCompiledGraph(cl, graph, nhwc, int8Tensors, order, std::cout, std::cerr);
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    try {
        cl = QELM::qelmc::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (QELM::qelmc::UsageError const& e) {
        std::cerr << "qelmc: " << e.what() << "\nTry 'qelmc --help'.\n";
        return kUsageError;
    }
    if (cl.help) {
        std::cout << QELM::qelmc::usageText();
        return 0;
    }
    if (cl.version) {
        // The line the library logs at level 2.
        std::cout << "qelm version:" << QELM::frontendVersion() << " ("
                  << std::string(QELM::frontendRevision()).substr(0, 9) << ")\n";
        return 0;
    }
    QELM::qelmc::LogPresenter logs(cl.verbosity, std::cerr);
    installLogPresenter(logs, cl.verbosity);
    // Whatever path main leaves by, the folded records are shown and the sink
    // no longer points at `logs`.
    struct ShowLogsAtExit {
        QELM::qelmc::LogPresenter& logs;
        ~ShowLogsAtExit()
        {
            logs.flush();
            Logging::setSink(nullptr);
        }
    } showLogsAtExit{logs};

    // Reading a FIFO or a device would wait or never end.
    {
        std::error_code ec;
        auto const st = std::filesystem::status(cl.input, ec);
        if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
            !std::filesystem::is_directory(st)) {
            std::cerr << "qelmc: " << cl.input << ": is not a regular file\n";
            return kInputRefused;
        }
    }
    std::vector<QELM::qelmc::RoleFile> const inputs = inputFiles(cl);
    std::vector<QELM::qelmc::RoleFile> outputs = fixedOutputFiles(cl);
    if (!outputsAreSafe(inputs, outputs))
        return kUsageError;

    std::shared_ptr<QELM::NNNetwork> network;
    std::vector<std::string> int8Tensors;  // the model's int8 feature maps, for --run
    QELM::qelmc::EdgeOrder order;          // the model's own order of inputs and outputs, for --run
    QELM::importcore::FileFormat format = QELM::importcore::FileFormat::Unknown;
    try {
        QELM::importcore::DetectedFormat const detected = QELM::importcore::detectFileFormat(cl.input);
        format = detected.format;
        if (format == QELM::importcore::FileFormat::Unknown)
            throw QELM::importcore::ImportError(
                cl.input, {{"", "",
                            "neither a TensorFlow Lite model (no \"TFL3\" identifier) nor a JSON network (no '{' "
                            "first); read " + detected.description, ""}});
        network = importNetwork(cl, format, int8Tensors, order);
        logs.flush();
    } catch (std::bad_alloc const&) {
        logs.flush();
        std::cerr << "qelmc: " << cl.input << ": out of memory while reading the network\n";
        return kInputRefused;
    } catch (std::exception const& e) {
        logs.flush();
        // Importer messages already start with the file name.
        std::cerr << "qelmc: " << e.what() << "\n";
        return kInputRefused;
    }
    if (!network) {
        std::cerr << "qelmc: " << cl.input << ": the importer returned no network\n";
        return kInputRefused;
    }

    QELM::Compilation compilation;
    // The picture shows the graph as the filters leave it; it is written once
    // the compile has ended, like every other output.
    std::optional<std::string> dotText;
    if (!cl.dotFile.empty()) {
        compilation.setAfterFiltersHook([&dotText](QELM::NNGraph const& graph) {
            std::ostringstream dot;
            QELM::writeDot(dot, graph);
            dotText = dot.str();
        });
    }
    NPU::Code code;
    int result = 0;
    try {
        result = compilation.run(code, network.get());
        if (result == QELM::Compilation::kSuccess && compilation.graph()) {
            auto const& options = QELM::CompileOptions::GetInstance();
            logs.leaveOut(QELM::qelmc::resolvedActivationRecords(*compilation.graph(), logs.activationRecords(),
                                                                  options.inputKind == 1, options.socType));
        }
        logs.flush();
    } catch (std::exception const& e) {
        logs.flush();
        // The frontend refuses inputs it cannot compile by throwing; name the
        // layer when translation stopped at one and the message does not.
        std::string const what =
            dynamic_cast<std::bad_alloc const*>(&e) ? "out of memory while compiling" : e.what();
        std::cerr << "qelmc: " << cl.input << ": ";
        auto const& failure = compilation.translationFailure();
        if (failure && !failure->layerName.empty() && what.find(failure->layerName) == std::string::npos)
            std::cerr << "layer '" << failure->layerName << "' (" << failure->layerType << "): ";
        std::cerr << what << "\n";
        if (dotText)
            writeDotText(cl, *dotText);
        return kInputRefused;
    }

    auto const& graph = compilation.cgObject();
    bool const running = result == QELM::Compilation::kSuccess && !cl.runInputs.empty() && graph;
    if (running && !cl.runOut.empty())
        for (std::size_t k = 0; k < graph->numOutput(); ++k)
            outputs.push_back({"--run-out file", QELM::qelmc::runOutputPath(cl.runOut, k)});
    if (!outputsAreSafe(inputs, outputs))
        return kUsageError;

    if (dotText && !writeDotText(cl, *dotText))
        return kUsageError;
    if (!cl.orderDir.empty() && graph) {
        errno = 0;
        if (!graph->dumpOrder(cl.orderDir)) {
            int const error = errno;
            std::cerr << "qelmc: cannot write '" << orderFile(cl) << "': "
                      << (error ? std::strerror(error) : "unknown error") << "\n";
            return kUsageError;
        }
    }

    switch (result) {
    case QELM::Compilation::kSuccess:
        if (running)
            return runCompiled(cl, format == QELM::importcore::FileFormat::Tflite, code.listing, *graph, int8Tensors,
                               order);
        return writeListing(cl, code.listing);
    case QELM::Compilation::kUnsupportedFramework:
        break;  // the library has said which framework
    case QELM::Compilation::kBackendFailure:
        std::cerr << "qelmc: " << cl.input << ": the backend failed to compile the graph";
        if (!compilation.backendError().empty())
            std::cerr << ": " << compilation.backendError();
        std::cerr << "\n";
        break;
    case QELM::Compilation::kNoGraph:
        std::cerr << "qelmc: " << cl.input << ": a layer could not be translated";
        if (auto const& failure = compilation.translationFailure(); failure && !failure->layerName.empty())
            std::cerr << ": '" << failure->layerName << "' (" << failure->layerType << ")";
        std::cerr << "; nothing was handed to the backend\n";
        break;
    default:
        std::cerr << "qelmc: " << cl.input << ": compilation failed with result " << result << "\n";
        break;
    }
    return result;
}
