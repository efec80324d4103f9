// The last gate before the backend: every operation of the compiled graph
// carries what its kind needs on its path, every buffer is written before it
// is read, and the network has an output. A graph that falls short would
// compile into something other than the network, so it is refused instead.
#pragma once

#include "NPUGraph.h"

namespace QELM {

enum class CompilePath {
    Quantised,   // input kind 1: uint8 codes, requantising convolutions
    FixedPoint,  // input kinds 0 and 2: fractional lengths and shifts
};

// Throws std::runtime_error naming the first operation (in the graph's order)
// that falls short and what it lacks.
void checkCompleteness(NPU::Graph::View const& graph, CompilePath path);

} // namespace QELM
