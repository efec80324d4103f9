// Concatenations: their producers write straight into slices of one buffer,
// so each input must be a blob of its own, and on the quantised path (which
// inserts no copies for it) a blob can be written into one concatenation only.
#include <map>
#include <set>

#include "CompileOptions.h"
#include "Validation/ValidationChecks.h"

namespace QELM {
namespace validation {

void checkConcatenations(Report& report)
{
    bool const quantised = CompileOptions::GetInstance().inputKind == 1;
    std::map<std::string, NNLayer const*> concatOf;
    for (auto const& layer : report.network().layers()) {
        if (layer->getType() != "Concat")
            continue;
        std::set<std::string> seen;
        for (auto const& blob : layer->getInputs()) {
            if (!seen.insert(blob).second) {
                report.layerProblem(*layer, "reads blob '" + blob +
                                                "' more than once; each input must be a blob of its own");
                continue;
            }
            auto const [it, fresh] = concatOf.emplace(blob, layer.get());
            if (!fresh && quantised)
                report.layerProblem(*layer, "blob '" + blob + "' also feeds concatenation '" +
                                                it->second->getName() +
                                                "'; on the quantised path a blob is written into one "
                                                "concatenation only");
        }
    }
}

} // namespace validation
} // namespace QELM
