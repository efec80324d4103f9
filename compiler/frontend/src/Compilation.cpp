// The compilation driver: backend configuration, then the frontend stages in
// their fixed order, then the backend.
#include "Compilation.h"
#include "CompileBudget.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "CompileOptions.h"
#include "CompletenessCheck.h"
#include "Configuration.h"
#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphCgObject.h"
#include "NNGraphConcatFixupFiller.h"
#include "NNGraphFilter.h"
#include "NNGraphFixedPointFiller.h"
#include "NNGraphKernelFiller.h"
#include "NNGraphNodeDataFiller.h"
#include "NNGraphNodeFiller.h"
#include "NNGraphQuantFiller.h"
#include "NPUNetwork.h"
#include "QelmRevision.h"
#include "Validation.h"
#include "android/log.h"

namespace QELM {

namespace {
constexpr char const* kVersion = "1.36.1.a";
constexpr char const* kLogTag = "QELM";
constexpr char const* kLogOrigin = "[Marlo][KivaDriver][QELM_ONDEVICE]";
constexpr char const* kLogVersion = "v1.4.1";

// The policy-maker and chip knobs follow the compile options. They start
// from their defaults, so that a compile never inherits what an earlier one
// in the same process set.
void setKnobsFromOptions(CompileOptions const& options)
{
    Configuration::Snapshot const defaults;
    Configuration::CODEGEN_ENABLE_POLICY_MAKER = defaults.CODEGEN_ENABLE_POLICY_MAKER;
    Configuration::CODEGEN_PCODEGEN_OPT = defaults.CODEGEN_PCODEGEN_OPT;
    Configuration::POLICY_MAKER = defaults.POLICY_MAKER;
    Configuration::CODEGEN_UNFLATTEN_OUTPUT = defaults.CODEGEN_UNFLATTEN_OUTPUT;
    Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL = defaults.CODEGEN_PCODEGEN_GROUP_LEVEL;
    Configuration::NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH = defaults.NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH;

    if (options.policyMaker == "SRR" || options.policyMaker == "G2") {
        Configuration::CODEGEN_ENABLE_POLICY_MAKER = true;
        Configuration::CODEGEN_PCODEGEN_OPT = true;
        Configuration::POLICY_MAKER = options.policyMaker;
    } else {
        Configuration::CODEGEN_UNFLATTEN_OUTPUT = false;
    }

    if (options.socType == SOC1 || options.socType == SOC2 || options.socType == SOC3)
        Configuration::CODEGEN_PCODEGEN_GROUP_LEVEL = "2";
    else
        Configuration::NEW_POLICY_MAKER_STRATUM_CHAIN_MAX_LENGTH = 2;
}
} // namespace

char const* frontendVersion() { return kVersion; }
char const* frontendRevision() { return QELM_REVISION; }

int Compilation::run(NPU::Code& code, NNNetwork* network)
{
    NPUDevice::device.reset();
    auto configuration = std::make_unique<NPUConfiguration>();

    CompileOptions const& options = CompileOptions::GetInstance();
    if (options.sramSize != 0)
        configuration->setSramSize(options.sramSize);
    setKnobsFromOptions(options);

    Configuration::printKnobList();
    {
        Logging::GlobalPoint gp;
        gp.stream(2) << "qelm version:" << kVersion << " (" << std::string(QELM_REVISION).substr(0, 9) << ")"
                     << std::endl;
    }

    _backendError.clear();
    _translationFailure.reset();
    _cgObject.reset();
    auto npuNetwork = std::make_shared<NPUNetwork>(std::move(configuration));

    if (options.framework != "qtensorflow") {
        // An empty name would leave the message without a subject.
        std::cerr << (options.framework.empty() ? std::string("framework \"\"") : options.framework)
                  << " is not supported yet." << std::endl;
        return kUnsupportedFramework;
    }

    validate(*network);
    uint64_t const cap = CompileBudget::capFor(*network);
    CompileBudget::Scope budget(cap);
    auto cgObject = generateGraph(network, options.dataPath, options.dataBitWidth);
    // Without a graph there is nothing for the backend to compile.
    if (!cgObject)
        return kNoGraph;
    // A graph whose last layers were all left out computes nothing anyone reads.
    if (cgObject->outputNames().empty())
        throw std::runtime_error("the compiled graph has no network output: no layer the NPU computes ends the "
                                 "network (a Softmax or other layer left out was last); name the layer whose output "
                                 "is wanted with the intermediateOutput option");
    // Nothing incomplete reaches the backend; throws naming the layer.
    checkCompleteness(*cgObject, options.inputKind == 1 ? CompilePath::Quantised : CompilePath::FixedPoint);
    _cgObject = cgObject;
    {
        // Every kernel is made by now; bench/peak_memory.sh reads this line.
        Logging::GlobalPoint gp;
        gp.stream(2) << "compile memory: charged " << CompileBudget::spent() << " bytes of a cap of " << cap
                     << " bytes (constants " << (cap - CompileBudget::kFloorBytes) / CompileBudget::kMultiple
                     << " bytes)" << std::endl;
    }

    npuNetwork->graph = cgObject;
    npuNetwork->graphTable = _graph->createGraphTable();

    std::string const inputFile = "./layer" + std::to_string(cgObject->getInputID(0).value) + "_in.bin";
    int result = 0;
    if (Configuration::FRONTEND_USE_QUANTIZED_INPUT)
        result = npuNetwork->inference(&code, inputFile, "./output_for_debug.bin");
    else
        result = npuNetwork->inference(&code, "", "");
    if (result != 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s[%s:%d][%s] ERROR: fail to inference a model.\n",
                            kLogOrigin, "run", 143, kLogVersion);
        _backendError = npuNetwork->lastError();
        return kBackendFailure;
    }
    return kSuccess;
}

template <typename NetworkPtr>
std::shared_ptr<NNGraphCgObject> Compilation::generateGraph(NetworkPtr network, std::string const& dataPath,
                                                            unsigned int dataBitWidth)
{
    CompileOptions const& options = CompileOptions::GetInstance();
    _graph = std::make_shared<NNGraph>();

    {
        Logging::NamedPoint np("Compilation");
        np.stream(0) << "print NNNetwork info" << std::endl;
    }
    network->printNetwork();

    _graph->construct(network);

    // Graph rewrites, chosen by the input kind. Order matters:
    // - unhandled and unnecessary layers go first so later passes never see them;
    // - activations merge into their producers before padding merges, so a
    //   convolution is final when its padding is folded in;
    // - slices are looked at once the graph no longer changes around them;
    // - big pools are split before scale folding, which may put a scale
    //   convolution behind a pooling producer of a concatenation;
    // - a quantised fully connected layer becomes a convolution before scale
    //   folding, which then treats it as the convolution it is;
    // - dummy convolutions come last, once the concatenations and grouped
    //   convolutions they sit between are final.
    SOCType const soc = static_cast<SOCType>(options.socType);
    if (options.inputKind == 0) {
        NNGraphFilterChain chain;
        chain.add<RemoveUnhandledFilter>()
            .add<RemoveUnnecessaryFilter>()
            .add<MergeActivationFilter>(dataPath)
            .add<AssympadMergeFilter>()
            .add<SliceToConvFilter>()
            .add<AddDummyConvFilter>(soc);
        chain.run(_graph);
    } else if (options.inputKind == 1) {
        NNGraphFilterChain chain;
        chain.add<RemoveUnnecessaryFilter>()
            .add<SplitBigKernelPoolFilter>()
            .add<FullyConnectedAsConvolutionFilter>()
            .add<ConcatScaleFoldingFilter>();
        chain.run(_graph);
    }
    SetupQuantization().run(_graph);
    if (_afterFilters)
        _afterFilters(*_graph);

    auto cgObject = std::make_shared<NNGraphCgObject>();
    cgObject->setIntermediateOutputName(options.intermediateOutputName);
    cgObject->setInputFormat(options.inputFormat);
    {
        Logging::GlobalPoint gp;
        gp.stream(2) << "generateGraph" << " input format:" << options.inputFormat << std::endl;
    }

    NNLinearFilterChain linearChain;
    linearChain.add(std::make_shared<SkippedListFilter>());
    std::shared_ptr<VectorNodes_t> linearNodes = linearChain.run(_graph);

    {
        Logging::NamedPoint np("Compilation");
        np.stream(0) << "dump graph" << std::endl;
    }
    _graph->dump(linearNodes);

    // Fillers attach buffers and constant data in execution order.
    if (options.inputKind == 1) {
        {
            Logging::NamedPoint np("Compilation");
            np.stream(0) << "NNGraphNodeFillerChain runs" << std::endl;
        }
        NNGraphNodeFillerChain chain;
        chain.add<NNGraphNodeBiasONFiller>()
            .add<NNGraphNodeKernelONFiller>()
            .add<NNGraphNodeScaleONFiller>()
            .add<NNGraphNodeShiftONFiller>()
            .add<NNGraphNodeZeroPointFiller>()
            .add<NNGraphNodeFusedActivationFiller>()
            .add<NNGraphNodeEltwiseRescaleONFiller>()
            .add<NNGraphNodeDataFiller>(options.inputFormat);
        chain.run(linearNodes);
    } else {
        // Constants first, then buffers, then concatenation fix-ups; each
        // chain finishes before the next is built.
        {
            // Fractional lengths lead: shift, bias, kernel and multiple-input
            // data are computed from them (the eltwise step reads producers',
            // which come earlier in the order).
            NNGraphNodeFillerChain constants;
            constants.add<NNGraphNodeFixedPointFusedActivationFiller>()
                .add<NNGraphNodeFractionalLengthFiller>(dataPath, dataBitWidth)
                .add<NNGraphNodeShiftFiller>(dataPath, dataBitWidth)
                .add<NNGraphNodeBiasFiller>(dataPath)
                .add<NNGraphNodeKernelFiller>(dataPath, dataBitWidth)
                .add<NNGraphNodeMultipleInputFiller>(dataPath);
            constants.run(linearNodes);
        }
        // Dummy convolutions go in before the data filler reaches a node, so
        // that it gives them buffers like any other node; they carry their
        // constants already.
        {
            NNGraphNodeFillerChain buffers;
            buffers.add<NNGraphNodeAddDummyConvToNodeWithAllConcatOut>(_graph, linearNodes, soc)
                .add<NNGraphNodeDataFiller>(options.inputFormat);
            buffers.run(linearNodes);
        }
        // Evening rewrites kernels, biases and buffers, so it runs once all exist.
        {
            NNGraphNodeFillerChain evening;
            evening.add<NNGraphNodeFillInputChannelOfConcatAsEven>(soc);
            evening.run(linearNodes);
        }
    }

    {
        Logging::NamedPoint np("Compilation");
        np.stream(0) << "setFinalLinearNodes() runs" << std::endl;
    }
    _graph->setFinalLinearNodes(linearNodes);
    if (_afterFillers)
        _afterFillers(*_graph);
    {
        Logging::NamedPoint np("Compilation");
        np.stream(0) << "linearNodes->size(): " << linearNodes->size() << std::endl;
    }

    _translationFailure.reset();
    try {
        for (NNGraphNode* node : *linearNodes) {
            uint32_t const result = cgObject->addGraphNode(node);
            if (result != 0) {
                _translationFailure = cgObject->failure();
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                                    "%s[%s:%d][%s] ERROR(%d): fail to generate NNGraphCgObject\n", kLogOrigin,
                                    "generateGraph", 266, kLogVersion, static_cast<int>(result));
                return nullptr;
            }
        }
    } catch (...) {
        // Not handled here: kept only so that callers can name the layer.
        _translationFailure = cgObject->failure();
        throw;
    }

    {
        Logging::NamedPoint np("Compilation");
        np.stream(1) << "NNGraphCgObject size:" << cgObject->opMapSize() << std::endl;
    }
    {
        Logging::NamedPoint np("Compilation");
        np.stream(1) << NNGraphCgObjectDataDumper{cgObject.get()} << std::endl;
    }
    {
        Logging::NamedPoint np("Compilation");
        np.stream(1) << NNGraphCgObjectOpDumper{cgObject.get()} << std::endl;
    }
    {
        Logging::GlobalPoint gp;
        gp.stream(2) << "generateGraph" << "Network Input:" << std::endl;
    }
    for (std::size_t i = 0; i < cgObject->inputNames().size(); ++i) {
        Logging::GlobalPoint gp;
        gp.stream(2) << cgObject->inputNames()[i] << " : " << i << std::endl;
    }
    {
        Logging::GlobalPoint gp;
        gp.stream(2) << "generateGraph" << "Network Output:" << std::endl;
    }
    for (std::size_t i = 0; i < cgObject->outputNames().size(); ++i) {
        Logging::GlobalPoint gp;
        gp.stream(2) << cgObject->outputNames()[i] << " : " << i << std::endl;
    }
    return cgObject;
}

template std::shared_ptr<NNGraphCgObject> Compilation::generateGraph<NNNetwork*>(NNNetwork*, std::string const&,
                                                                                 unsigned int);

} // namespace QELM
