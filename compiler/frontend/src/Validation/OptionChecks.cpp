// Compile options the network must agree with: the chip kind exists, the
// data bit width is one the NPU has, and an intermediate output names a layer
// (else the compile has no such output).
#include "CompileOptions.h"
#include "Validation/ValidationChecks.h"

namespace QELM {
namespace validation {

void checkOptions(Report& report)
{
    CompileOptions const& options = CompileOptions::GetInstance();
    if (options.socType > 3)
        report.problem("compile option soc is " + std::to_string(options.socType) + "; the chip kinds are 0 to 3");
    // Shifts and fixed-point weights are held in whole bytes of this width.
    if (options.dataBitWidth != 8 && options.dataBitWidth != 16)
        report.problem("compile option bitWidth is " + std::to_string(options.dataBitWidth) +
                       "; the data bit width is 8 or 16");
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
