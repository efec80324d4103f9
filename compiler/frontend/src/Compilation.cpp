// The compilation driver: backend configuration, then the frontend stages in
// their fixed order, then the backend.
#include "Compilation.h"

#include <iostream>
#include <memory>
#include <string>

#include "CompileOptions.h"
#include "Configuration.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "QelmRevision.h"
#include "android/log.h"

namespace QELM {

namespace {
constexpr char const* kVersion = "1.36.1.a";
constexpr char const* kLogTag = "QELM";
constexpr char const* kLogOrigin = "[Marlo][KivaDriver][QELM_ONDEVICE]";
constexpr char const* kLogVersion = "v1.4.1";

// The policy-maker and chip knobs follow the compile options.
void setKnobsFromOptions(CompileOptions const& options)
{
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

    auto npuNetwork = std::make_shared<NPUNetwork>(std::move(configuration));

    if (options.framework != "qtensorflow") {
        std::cerr << options.framework << " is not supported yet." << std::endl;
        return kUnsupportedFramework;
    }

    auto cgObject = generateGraph(network, options.dataPath, options.dataBitWidth);
    // Without a graph there is nothing for the backend to compile.
    if (!cgObject)
        return kNoGraph;

    (void)code;
    return kSuccess;
}

template <typename NetworkPtr>
std::shared_ptr<NNGraphCgObject> Compilation::generateGraph(NetworkPtr network, std::string const& /*dataPath*/,
                                                            unsigned int /*dataBitWidth*/)
{
    {
        Logging::NamedPoint np("Compilation");
        np.stream(0) << "print NNNetwork info" << std::endl;
    }
    network->printNetwork();
    return nullptr;
}

template std::shared_ptr<NNGraphCgObject> Compilation::generateGraph<NNNetwork*>(NNNetwork*, std::string const&,
                                                                                 unsigned int);

} // namespace QELM
