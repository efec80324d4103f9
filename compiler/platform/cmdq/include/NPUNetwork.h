// Command-queue services: backend configuration, the backend network that
// compiles a graph view into NPU code, and the process-wide device handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NPUGraph.h"

namespace QELM {
class NNGraphTable;
} // namespace QELM

namespace NPU {

// What the backend produces for one network. This backend writes a
// deterministic JSON listing of the compiled graph.
struct Code {
    std::string listing;
};

} // namespace NPU

class NPUConfiguration {
public:
    NPUConfiguration() = default;
    void setSramSize(unsigned int bytes) { _sramSize = bytes; }
    unsigned int sramSize() const { return _sramSize; }

private:
    unsigned int _sramSize = 1u << 20;
};

class NPUNetwork {
public:
    explicit NPUNetwork(std::unique_ptr<NPUConfiguration>&& config);
    ~NPUNetwork();

    // Set by the frontend before inference.
    std::shared_ptr<NPU::Graph::View> graph;
    std::shared_ptr<QELM::NNGraphTable> graphTable;

    // Compiles `graph` into *code. Returns 0 on success; on an inconsistent
    // view, non-zero with one message in lastError().
    int inference(NPU::Code* code, std::string inputFile, std::string outputFile);

    std::string const& lastError() const { return _lastError; }
    NPUConfiguration const& configuration() const { return *_config; }

private:
    std::unique_ptr<NPUConfiguration> _config;
    std::string _lastError;
};

class NPUDevice {
public:
    static std::shared_ptr<NPUDevice> device;
};
