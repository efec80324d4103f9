// Refusals raised while a pass works on one node name that node's layer.
#pragma once

#include <string>

namespace QELM {

class NNGraphNode;

// "layer 'X' (Type): message", unless the message names the layer already.
std::string namingTheLayer(NNGraphNode const& node, std::string const& message);

} // namespace QELM
