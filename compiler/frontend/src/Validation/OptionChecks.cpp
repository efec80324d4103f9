// Compile options the network must agree with: the chip kind exists, and an
// intermediate output names a layer (else the compile has no such output).
#include "CompileOptions.h"
#include "Validation/ValidationChecks.h"

namespace QELM {
namespace validation {

void checkOptions(Report& report)
{
    CompileOptions const& options = CompileOptions::GetInstance();
    if (options.socType > 3)
        report.problem("compile option soc is " + std::to_string(options.socType) + "; the chip kinds are 0 to 3");
    std::string const& name = options.intermediateOutputName;
    if (name.empty())
        return;
    for (auto const& layer : report.network().layers())
        if (layer->getName() == name)
            return;
    report.problem("compile option intermediateOutput names '" + name + "', which is no layer of the network");
}

} // namespace validation
} // namespace QELM
