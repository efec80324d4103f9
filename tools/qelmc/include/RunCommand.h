// qelmc --run: feeds files to a compiled graph through the reference
// executor, writes the outputs and ranks a vector output.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "NNGraphCgObject.h"

namespace qelm {
namespace qelmc {

// Exit codes of a run; 1 and 2 mean what they mean for the network file.
constexpr int kRunUsageError = 1;
constexpr int kRunInputRefused = 2;
constexpr int kRunExecutorFailed = 8;

// The model's own order of its inputs and outputs, by the layer names the
// compiled graph gives its edges; the graph's own order (order.json) may
// differ. Names of other layers may be in the lists; edges they do not name
// follow in the graph's order.
struct EdgeOrder {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// Graph positions in `order`'s order: element k is the graph's index of the
// model's k-th edge.
std::vector<std::size_t> modelOrder(std::vector<std::string> const& graphNames, std::size_t count,
                                    std::vector<std::string> const& order);

// Where --run-out PREFIX puts the model's k-th output.
std::string runOutputPath(std::string const& prefix, std::size_t k);

// Runs `graph` (the result of a successful compilation) on cl.runInputs.
// `nhwc`: the model's 4-entry tensors are N,H,W,C, else N,C,H,W; input and
// output files are in that layout. The top-5 or a line per output goes to
// `out`, messages to `err`. Returns 0 or one of the codes above.
// `int8Tensors` names the inputs and outputs whose model codes are int8: raw
// files give and receive those codes, the graph works on code + 128. Input
// files, output files and messages go in `order`.
int runCompiledGraph(CommandLine const& cl, QELM::NNGraphCgObject const& graph, bool nhwc,
                     std::vector<std::string> const& int8Tensors, EdgeOrder const& order, std::ostream& out,
                     std::ostream& err);

} // namespace qelmc
} // namespace qelm
