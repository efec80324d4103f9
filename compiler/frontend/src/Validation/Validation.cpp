// The validation driver: runs every family of checks over every layer and
// collects the problems, so that a file is refused with all of them at once.
#include "Validation.h"

#include <sstream>

#include "CompileOptions.h"
#include "Validation/ValidationChecks.h"

namespace QELM {

namespace {

// Joins the problems under one heading, each on its own indented line; an empty list gives the
// heading alone.
std::string listProblems(std::vector<std::string> const& problems)
{
    std::string text = "the network cannot be compiled:";
    for (auto const& p : problems)
        text += "\n  " + p;
    return text;
}

} // namespace

// The base class is built before `_problems`, so `listProblems` reads the vector before it is
// moved from.
ValidationError::ValidationError(std::vector<std::string> problems)
    : std::runtime_error(listProblems(problems)), _problems(std::move(problems))
{
}

namespace validation {

// Reads the layout flag once: any nonzero `shapeLayout` means stored 4-entry shapes are N,H,W,C.
Report::Report(NNNetwork const& network)
    : _network(network), _nhwc(CompileOptions::GetInstance().shapeLayout != 0)
{
}

void Report::layerProblem(NNLayer const& layer, std::string const& text)
{
    _problems.push_back("layer '" + layer.getName() + "' (" + layer.getType() + "): " + text);
}

std::vector<int> Report::storedShape(NNLayer const& layer, std::string const& blob) const
{
    auto const it = layer.getShapeMap().find(blob);
    return it == layer.getShapeMap().end() ? std::vector<int>() : it->second;
}

// For example, a stored N,H,W,C shape [1, 8, 8, 3] becomes [1, 3, 8, 8], and a 2-entry shape [4,
// 10] becomes [4, 10, 1, 1].
std::vector<int> Report::nchwShape(NNLayer const& layer, std::string const& blob) const
{
    std::vector<int> const s = storedShape(layer, blob);
    if (s.size() == 2)
        return {s[0], s[1], 1, 1};
    if (s.size() != 4)
        return {};
    return _nhwc ? std::vector<int>{s[0], s[3], s[1], s[2]} : s;
}

std::string formatInts(std::vector<int> const& values)
{
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        os << (i ? ", " : "") << values[i];
    os << "]";
    return os.str();
}

} // namespace validation

// Network-wide checks run first, then the per-layer checks. Every problem is collected rather than
// stopping at the first one.
std::vector<std::string> validationProblems(NNNetwork const& network)
{
    validation::Report report(network);
    validation::checkOptions(report);
    validation::checkConcatenations(report);
    for (auto const& layer : network.layers()) {
        // Later checks read the shapes; a layer without usable ones says so once.
        std::size_t const before = report.problems().size();
        validation::checkBlobShapes(report, *layer);
        // A new problem from `checkBlobShapes` means this layer's shapes are unusable, so its
        // remaining checks are skipped.
        if (report.problems().size() != before)
            continue;
        validation::checkConvolution(report, *layer);
        validation::checkPooling(report, *layer);
        validation::checkEltwise(report, *layer);
        validation::checkReshape(report, *layer);
        validation::checkInnerProduct(report, *layer);
        validation::checkQuantisation(report, *layer);
    }
    // The report is local, so its problem list is moved out rather than copied.
    return std::move(report.problems());
}

// Throws only when at least one problem was found, carrying all of them in one error.
void validate(NNNetwork const& network)
{
    std::vector<std::string> problems = validationProblems(network);
    if (!problems.empty())
        throw ValidationError(std::move(problems));
}

} // namespace QELM
