// Where the fixed-point path finds a layer's prepared data files, shared by the
// fillers and the activation merging that reads PReLU slopes.
#pragma once

#include <string>

namespace QELM {

// "<data path>/<layer name><suffix>", the one way a filler names a prepared
// file. A layer name that could lead out of the data path (empty, ".", "..",
// or holding '/', '\\' or NUL) is refused with an error naming the layer.
std::string preparedFileName(std::string const& dataPath, std::string const& layerName, char const* suffix);

} // namespace QELM
