// Reads a TensorFlow Lite flatbuffer into an NNNetwork, as a model loader would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "ImportCore.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {
namespace tflite {

using importcore::ImportError;

struct ImportResult {
    std::shared_ptr<QELM::NNNetwork> network;
    // Layers the NPU does not compute (left to the host), by name.
    std::vector<std::string> hostLayers;
    // Conversions the host applies at the graph's edges (a float input
    // quantised, a quantised output dequantised), one line each.
    std::vector<std::string> hostConversions;
    // Feature maps whose file holds int8 codes, by blob name: the NPU graph
    // carries them as code + 128, so a host feeding or reading them moves them.
    std::vector<std::string> int8Tensors;
    // The model's own order of its inputs and outputs, by the names of the
    // blobs the NPU graph reads and writes there (a host-converted edge by
    // the NPU side of it).
    std::vector<std::string> inputOrder;
    std::vector<std::string> outputOrder;
};

// Imports the file and fills the process-wide compile options it implies
// (QELM::CompileOptions::GetInstance()); throws ImportError on any refusal.
ImportResult importFile(std::string const& path);
// The same from bytes already in memory.
ImportResult importBuffer(uint8_t const* data, std::size_t size);

// Overrides applied after an import may not change how the file's data are
// read: given the options the import implied, throws ImportError naming each
// option that now differs (input kind, shape and kernel layout,
// quantisation type and mode, bit width).
void refuseContradictingOptions(QELM::CompileOptions const& fileOptions);

} // namespace tflite
} // namespace QELM
