// qelmc --run: feeds files to a compiled graph through the reference
// executor, writes the outputs and ranks a vector output.
#pragma once

#include <ostream>

#include "CommandLine.h"
#include "NNGraphCgObject.h"

namespace QELM {
namespace qelmc {

// Exit codes of a run; 1 and 2 mean what they mean for the network file.
constexpr int kRunUsageError = 1;
constexpr int kRunInputRefused = 2;
constexpr int kRunExecutorFailed = 8;

// Runs `graph` (the result of a successful compilation) on cl.runInputs.
// `nhwc`: the model's 4-entry tensors are N,H,W,C, else N,C,H,W; input and
// output files are in that layout. The top-5 or a line per output goes to
// `out`, messages to `err`. Returns 0 or one of the codes above.
// `int8Tensors` names the inputs and outputs whose model codes are int8: raw
// files give and receive those codes, the graph works on code + 128.
int runCompiledGraph(CommandLine const& cl, QELM::NNGraphCgObject const& graph, bool nhwc,
                     std::vector<std::string> const& int8Tensors, std::ostream& out,
                     std::ostream& err);

} // namespace qelmc
} // namespace QELM
