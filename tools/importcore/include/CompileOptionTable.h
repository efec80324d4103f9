// The compile options a network file or a qelmc flag may set: one table, so
// that the file's "options" keys and the command-line flags never drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QELM {
namespace importcore {

enum class OptionType { Text, Number, Switch };

struct OptionValue {
    std::string text;
    uint32_t number = 0;
    bool on = false;
};

struct CompileOptionSpec {
    char const* key;      // field of the file's "options" object
    char const* flag;     // qelmc flag, with its dashes
    OptionType type;
    char const* meaning;  // one line for --help and the format document
    void (*store)(OptionValue const&);
};

// A value given on the command line, already checked; it wins over the file.
struct OptionOverride {
    CompileOptionSpec const* option = nullptr;
    OptionValue value;
};

std::vector<CompileOptionSpec> const& compileOptionSpecs();
CompileOptionSpec const* findOptionByKey(std::string const& key);
CompileOptionSpec const* findOptionByFlag(std::string const& flag);

// Reads a flag's text as a value of the option's type; throws
// std::invalid_argument with a message saying what was expected.
OptionValue parseOptionText(CompileOptionSpec const& option, std::string const& text);

// Stores the value in QELM::CompileOptions::GetInstance() or, for the
// quantised-input switch, in its configuration knob.
void applyOption(CompileOptionSpec const& option, OptionValue const& value);

} // namespace importcore
} // namespace QELM
