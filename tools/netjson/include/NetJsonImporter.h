// Reads our JSON network description (docs/network-format.md) into an
// NNNetwork, as a model loader would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "nnmodel/NNNetwork.h"

namespace qelm {
namespace netjson {

// Every refusal of a file: one message naming the layer and the problem.
class ImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Imports the file and applies its compile options to
// QELM::CompileOptions::GetInstance(); throws ImportError on bad input.
std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path);

} // namespace netjson
} // namespace qelm
