// Checks a prepared network against what the compiler needs before any graph
// is built: shapes, ranks, windows and pads, kernel fit, quantisation ranges
// and the compile options that name layers. Compilation::run calls it;
// loaders may call it right after preparing a network.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "nnmodel/NNNetwork.h"

namespace QELM {

// Every problem of one network; what() lists them, one line each.
class ValidationError : public std::runtime_error {
public:
    explicit ValidationError(std::vector<std::string> problems);
    std::vector<std::string> const& problems() const { return _problems; }

private:
    std::vector<std::string> _problems;
};

// The problems found, each naming its layer ("layer 'conv1' (Convolution): ...");
// empty when the network can be compiled. Reads the process-wide compile options.
std::vector<std::string> validationProblems(NNNetwork const& network);

// Throws ValidationError when validationProblems finds anything.
void validate(NNNetwork const& network);

} // namespace QELM
