// qelmc's command line: the input file, output and log flags, and one flag
// per compile option.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "CompileOptionTable.h"
#include "Logging.h"

namespace QELM {
namespace qelmc {

// A flag or argument qelmc cannot use; the message says which and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    std::string input;
    std::string output;  // empty: standard output
    Logging::Level verbosity = Logging::kMaxLevel;
    bool help = false;
    bool version = false;  // --version
    std::string dotFile;   // --dot FILE
    std::string orderDir;  // --order-dir DIR
    // --run: run the compiled graph on these files, one per network input.
    std::vector<std::string> runInputs;
    std::string runOut;  // --run-out PREFIX: outputs go to PREFIX<i>.bin
    std::string labels;  // --labels FILE: names for the top-5 of a vector output
    // Compile options from flags, in the order given; they win over the file.
    std::vector<importcore::OptionOverride> overrides;
};

// `args` without the program name. Throws UsageError.
CommandLine parseCommandLine(std::vector<std::string> const& args);

std::string usageText();

} // namespace qelmc
} // namespace QELM
