// qelmc: reads a network file, compiles it, writes the backend's listing.
#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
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
#include "RunCommand.h"
#include "TfliteImporter.h"

namespace {

using qelm::qelmc::CommandLine;

// Exit codes of our own; the others are Compilation::run's results.
constexpr int kUsageError = 1;
constexpr int kInputRefused = 2;

// The file's bytes choose its importer, not its name.
std::shared_ptr<QELM::NNNetwork> importNetwork(CommandLine const& cl, qelm::importcore::FileFormat format,
                                               std::vector<std::string>& int8Tensors)
{
    using qelm::importcore::FileFormat;
    if (format == FileFormat::Json)
        return qelm::netjson::importFile(cl.input, cl.overrides);

    // The importer fills the options it implies; the flags go in before it
    // (it may read them) and again after (they win).
    for (auto const& o : cl.overrides)
        qelm::importcore::applyOption(*o.option, o.value);
    qelm::tflite::ImportResult result = qelm::tflite::importFile(cl.input);
    QELM::CompileOptions const implied = QELM::CompileOptions::GetInstance();
    for (auto const& o : cl.overrides)
        qelm::importcore::applyOption(*o.option, o.value);
    try {
        qelm::tflite::refuseContradictingOptions(implied);
    } catch (qelm::tflite::ImportError const& e) {
        throw qelm::tflite::ImportError(cl.input + ": " + e.what());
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
    return result.network;
}

int writeListing(CommandLine const& cl, std::string const& listing)
{
    if (cl.output.empty()) {
        std::cout << listing << std::flush;
        if (!std::cout) {
            std::cerr << "qelmc: cannot write the listing to standard output\n";
            return kUsageError;
        }
        return 0;
    }
    std::ofstream out(cl.output, std::ios::binary);
    out << listing;
    out.close();
    if (!out) {
        std::cerr << "qelmc: cannot write '" << cl.output << "'\n";
        return kUsageError;
    }
    return 0;
}

// With --run the listing is written only to a file given by -o, so that
// standard output carries the run's report alone.
int runCompiled(CommandLine const& cl, bool tflite, std::string const& listing, QELM::NNGraphCgObject const& graph,
                std::vector<std::string> const& int8Tensors)
{
    if (!cl.output.empty())
        if (int const rc = writeListing(cl, listing))
            return rc;
    // TFLite tensors are N,H,W,C; a JSON network says so by its shape layout.
    bool const nhwc = tflite || QELM::CompileOptions::GetInstance().shapeLayout != 0;
    return qelm::qelmc::runCompiledGraph(cl, graph, nhwc, int8Tensors, std::cout, std::cerr);
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    try {
        cl = qelm::qelmc::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (qelm::qelmc::UsageError const& e) {
        std::cerr << "qelmc: " << e.what() << "\nTry 'qelmc --help'.\n";
        return kUsageError;
    }
    if (cl.help) {
        std::cout << qelm::qelmc::usageText();
        return 0;
    }
    qelm::qelmc::LogPresenter logs(cl.verbosity, std::cerr);
    installLogPresenter(logs, cl.verbosity);
    // Whatever path main leaves by, the folded records are shown and the sink
    // no longer points at `logs`.
    struct ShowLogsAtExit {
        qelm::qelmc::LogPresenter& logs;
        ~ShowLogsAtExit()
        {
            logs.flush();
            Logging::setSink(nullptr);
        }
    } showLogsAtExit{logs};

    std::shared_ptr<QELM::NNNetwork> network;
    std::vector<std::string> int8Tensors;  // the model's int8 feature maps, for --run
    qelm::importcore::FileFormat format = qelm::importcore::FileFormat::Unknown;
    try {
        qelm::importcore::DetectedFormat const detected = qelm::importcore::detectFileFormat(cl.input);
        format = detected.format;
        if (format == qelm::importcore::FileFormat::Unknown)
            throw qelm::importcore::ImportError(
                cl.input, {{"", "",
                            "neither a TensorFlow Lite model (no \"TFL3\" identifier) nor a JSON network (no '{' "
                            "first); read " + detected.description}});
        network = importNetwork(cl, format, int8Tensors);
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
    bool dotWritten = true;
    if (!cl.dotFile.empty()) {
        // The picture shows the graph as the filters leave it.
        compilation.setAfterFiltersHook([&cl, &dotWritten](QELM::NNGraph const& graph) {
            std::ofstream dot(cl.dotFile);
            QELM::writeDot(dot, graph);
            dotWritten = static_cast<bool>(dot);
        });
    }
    NPU::Code code;
    int result = 0;
    try {
        result = compilation.run(code, network.get());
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
        return kInputRefused;
    }

    if (!dotWritten) {
        std::cerr << "qelmc: cannot write " << cl.dotFile << "\n";
        return kUsageError;
    }
    if (!cl.orderDir.empty() && compilation.cgObject() && !compilation.cgObject()->dumpOrder(cl.orderDir)) {
        std::cerr << "qelmc: cannot write " << cl.orderDir << "/order.json\n";
        return kUsageError;
    }

    switch (result) {
    case QELM::Compilation::kSuccess:
        if (!cl.runInputs.empty())
            return runCompiled(cl, format == qelm::importcore::FileFormat::Tflite, code.listing, *compilation.cgObject(), int8Tensors);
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
