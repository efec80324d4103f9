// Reads our JSON network description (docs/network-format.md) into an
// NNNetwork, as a model loader would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileOptionTable.h"
#include "ImportCore.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {
namespace netjson {

using importcore::ImportError;

// Imports the file and applies its compile options to
// QELM::CompileOptions::GetInstance(); throws ImportError on bad input.
std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path);

// The same, with option values that win over the file's. They are applied
// before the network is prepared, because shape computation reads the layout.
std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path, std::vector<importcore::OptionOverride> const& overrides);

// The same, also giving the names of the file's layers in the file's order:
// the network's own order of inputs and outputs, which preparation sorts.
std::shared_ptr<QELM::NNNetwork> importFile(std::string const& path, std::vector<importcore::OptionOverride> const& overrides,
                                            std::vector<std::string>& layerOrder);

// The same from text in memory: `name` labels the messages, weight files and
// a relative data path are looked up in `baseDir`.
std::shared_ptr<QELM::NNNetwork> importText(std::string const& text, std::string const& name,
                                            std::string const& baseDir,
                                            std::vector<importcore::OptionOverride> const& overrides = {});

} // namespace netjson
} // namespace QELM
