// Concatenations: their producers write straight into slices of one buffer,
// so each input must come from a layer of its own, and on the quantised path
// (which inserts no copies for it) a layer's output can be written into one
// concatenation only. A layer writing several blobs writes them all into its
// one buffer, so inputs are told apart by the layer writing them.
#include <map>
#include <string>

#include "CompileOptions.h"
#include "Validation/ValidationChecks.h"

namespace QELM {
namespace validation {

namespace {

// A concatenation input: the blob as read and the layer writing it (null
// when no layer does; other checks report that).
struct Source {
    std::string blob;
    NNLayer const* producer = nullptr;
};

// Two blobs of one producer share its buffer; a producer-less blob stands
// for itself.
std::string writerOf(Source const& s)
{
    return s.producer ? "layer:" + s.producer->getName() : "blob:" + s.blob;
}

std::string sameBuffer(Source const& first, Source const& again)
{
    if (first.blob == again.blob)
        return "blob '" + again.blob + "'";
    return "blob '" + again.blob + "' (layer '" + again.producer->getName() + "' writes it and '" + first.blob +
           "' into one buffer)";
}

} // namespace

void checkConcatenations(Report& report)
{
    bool const quantised = CompileOptions::GetInstance().inputKind == 1;
    // The last layer listed writing a blob is the one its readers read, as
    // the graph links them.
    std::map<std::string, NNLayer const*> producerOf;
    for (auto const& layer : report.network().layers())
        for (auto const& blob : layer->getOutputs())
            producerOf[blob] = layer.get();

    std::map<std::string, std::pair<NNLayer const*, Source>> concatOf;
    for (auto const& layer : report.network().layers()) {
        if (layer->getType() != "Concat")
            continue;
        std::map<std::string, Source> seen;
        for (auto const& blob : layer->getInputs()) {
            auto const found = producerOf.find(blob);
            Source const source{blob, found == producerOf.end() ? nullptr : found->second};
            std::string const writer = writerOf(source);
            auto const [again, fresh] = seen.emplace(writer, source);
            if (!fresh) {
                report.layerProblem(*layer, "reads " + sameBuffer(again->second, source) +
                                                " more than once; each input must be a blob of its own");
                continue;
            }
            auto const [it, first] = concatOf.emplace(writer, std::make_pair(layer.get(), source));
            if (!first && quantised)
                report.layerProblem(*layer, sameBuffer(it->second.second, source) + " also feeds concatenation '" +
                                                it->second.first->getName() +
                                                "'; on the quantised path a blob is written into one "
                                                "concatenation only");
        }
    }
}

} // namespace validation
} // namespace QELM
