// Entry point of the frontend: compiles an NNNetwork into NPU code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "SOCType.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {

class NNGraph;

class Compilation {
public:
    // Result codes of run().
    static constexpr int kSuccess = 0;
    static constexpr int kUnsupportedFramework = 5;
    static constexpr int kBackendFailure = 6;
    static constexpr int kNoGraph = 7;  // a node could not be translated

    int run(NPU::Code& code, NNNetwork* network);

    template <typename NetworkPtr>
    std::shared_ptr<NNGraphCgObject> generateGraph(NetworkPtr network, std::string const& dataPath,
                                                   unsigned int dataBitWidth);

    std::shared_ptr<NNGraph> const& graph() const { return _graph; }

    // Called with the graph once the graph filters have run (graph pictures).
    void setAfterFiltersHook(std::function<void(NNGraph const&)> hook) { _afterFilters = std::move(hook); }
    // Called with the graph once the fillers have run, before translation
    // (tests that take a constant away to see the compile refused).
    void setAfterFillersHook(std::function<void(NNGraph&)> hook) { _afterFillers = std::move(hook); }

    // Why the last run stopped short, for tools that explain it.
    std::optional<NNGraphCgFailure> const& translationFailure() const { return _translationFailure; }
    std::string const& backendError() const { return _backendError; }
    // The graph object of the last run; empty when no graph was produced.
    std::shared_ptr<NNGraphCgObject> const& cgObject() const { return _cgObject; }

private:
    std::shared_ptr<NNGraph> _graph;
    std::optional<NNGraphCgFailure> _translationFailure;
    std::string _backendError;
    std::shared_ptr<NNGraphCgObject> _cgObject;
    std::function<void(NNGraph const&)> _afterFilters;
    std::function<void(NNGraph&)> _afterFillers;
};

// The library's version and the git revision it was built from.
char const* frontendVersion();
char const* frontendRevision();

} // namespace QELM
