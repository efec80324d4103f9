// Refusals raised while a pass works on one node name that node's layer.
#pragma once

#include <exception>

#include "LayerError.h"

namespace QELM {

class NNGraphNode;

// The error as a LayerError of the node's layer; a LayerError thrown for a
// layer already keeps that layer.
LayerError layerErrorOf(NNGraphNode const& node, std::exception const& e);

} // namespace QELM
