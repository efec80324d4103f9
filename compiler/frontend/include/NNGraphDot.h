// Graphviz rendering of a graph: one box per node (name, type, level and the
// fused activation when one is merged), one edge per link. The artificial
// root and unlinked nodes are left out.
#pragma once

#include <ostream>

namespace QELM {

class NNGraph;

void writeDot(std::ostream& os, NNGraph const& graph);

} // namespace QELM
