/*
 * Keeps every compile option in one static list of rows, each with a file key, a qelmc flag, a
 * value type, a help line and a store function. A caller finds a row by key or by flag.
 * parseOptionText then turns a flag's text into an OptionValue and throws on text that does not
 * fit the type. applyOption runs the row's store function, which writes into the process-wide
 * CompileOptions singleton or, for the switch, the Configuration knob. Nothing here remembers
 * earlier values; undoing them is CompileOptionsGuard's job.
 */
#include "CompileOptionTable.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "CompileOptions.h"
#include "Configuration.h"

namespace QELM {
namespace importcore {

namespace {

// Every store function goes through this reference, so each write lands in the one shared
// instance.
QELM::CompileOptions& options() { return QELM::CompileOptions::GetInstance(); }

// The store functions are captureless lambdas, so they convert to the plain function pointer a
// spec holds. Lookups scan in this order and return the first match, so a repeated key or flag
// would hide the later row.
std::vector<CompileOptionSpec> const kSpecs = {
    {"framework", "--framework", OptionType::Text, "source framework; only \"qtensorflow\" is compiled",
     [](OptionValue const& v) { options().framework = v.text; }},
    {"soc", "--soc", OptionType::Number, "target chip kind (SOCType), 0 to 3",
     [](OptionValue const& v) { options().socType = v.number; }},
    {"inputKind", "--input-kind", OptionType::Number, "1: on-device quantised path; other values: fixed-point path",
     [](OptionValue const& v) { options().inputKind = v.number; }},
    {"dataPath", "--data-path", OptionType::Text, "folder of the fixed-point data files",
     [](OptionValue const& v) { options().dataPath = v.text; }},
    {"inputFormat", "--input-format", OptionType::Text, "input format handed to the backend (default NO_FORMAT)",
     [](OptionValue const& v) { options().inputFormat = v.text; }},
    {"policyMaker", "--policy-maker", OptionType::Text, "backend policy maker: SRR, G2 or empty",
     [](OptionValue const& v) { options().policyMaker = v.text; }},
    {"quantType", "--quant-type", OptionType::Number, "quantisation type; 2 selects zero-point handling",
     [](OptionValue const& v) { options().quantizationType = v.number; }},
    {"quantMode", "--quant-mode", OptionType::Number, "quantisation mode: 1 int8 weights, 3 uint8 weights",
     [](OptionValue const& v) { options().quantizationMode = v.number; }},
    {"bitWidth", "--bit-width", OptionType::Number, "data bit width (default 8)",
     [](OptionValue const& v) { options().dataBitWidth = v.number; }},
    {"sram", "--sram", OptionType::Number, "SRAM size in bytes; 0 keeps the backend's default",
     [](OptionValue const& v) { options().sramSize = v.number; }},
    {"shapeLayout", "--shape-layout", OptionType::Number, "non-zero: 4-entry shapes are stored N,H,W,C",
     [](OptionValue const& v) { options().shapeLayout = v.number; }},
    {"kernelLayout", "--kernel-layout", OptionType::Number, "non-zero: kernel values are stored O,H,W,I",
     [](OptionValue const& v) { options().kernelLayout = v.number; }},
    {"intermediateOutput", "--intermediate-output", OptionType::Text, "layer whose output is also a network output",
     [](OptionValue const& v) { options().intermediateOutputName = v.text; }},
    {"quantizedInput", "--quantized-input", OptionType::Switch,
     "knob FRONTEND_USE_QUANTIZED_INPUT (debug input/output files for the backend)",
     [](OptionValue const& v) { Configuration::FRONTEND_USE_QUANTIZED_INPUT = v.on; }},
};

} // namespace

// The vector is never changed after it is built, so the pointers the find functions return stay
// valid for the life of the program.
std::vector<CompileOptionSpec> const& compileOptionSpecs() { return kSpecs; }

// Compares the key against each row's C-string key in turn and gives nullptr when no row matches.
CompileOptionSpec const* findOptionByKey(std::string const& key)
{
    for (auto const& option : kSpecs)
        if (key == option.key)
            return &option;
    return nullptr;
}

// The flag must carry its dashes: "--soc" finds the soc row, but "soc" finds nothing.
CompileOptionSpec const* findOptionByFlag(std::string const& flag)
{
    for (auto const& option : kSpecs)
        if (flag == option.flag)
            return &option;
    return nullptr;
}

OptionValue parseOptionText(CompileOptionSpec const& option, std::string const& text)
{
    // A parsed value sets only the field its type uses; the other fields keep their defaults.
    OptionValue value;
    switch (option.type) {
    case OptionType::Text:
        value.text = text;
        break;
    case OptionType::Number: {
        // strtoul accepts a sign and leading blanks; a number here is digits only.
        bool digitsOnly = !text.empty() && text.size() <= 10;
        for (char c : text)
            digitsOnly = digitsOnly && c >= '0' && c <= '9';
        // With at most ten digits, strtoull cannot overflow here, so errno needs no check.
        unsigned long long const n = digitsOnly ? std::strtoull(text.c_str(), nullptr, 10) : 0;
        if (!digitsOnly || n > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument(std::string(option.flag) + " needs a number from 0 to 4294967295, not '" + text +
                                        "'");
        value.number = static_cast<uint32_t>(n);
        break;
    }
    case OptionType::Switch:
        // Only these six spellings are accepted, and the match is case-sensitive, so "TRUE"
        // throws.
        if (text == "1" || text == "true" || text == "on")
            value.on = true;
        else if (text == "0" || text == "false" || text == "off")
            value.on = false;
        else
            throw std::invalid_argument(std::string(option.flag) + " takes 0, 1, true, false, on or off, not '" +
                                        text + "'");
        break;
    }
    return value;
}

// The store function reads only the field of its own type, so a Number option ignores text and on.
void applyOption(CompileOptionSpec const& option, OptionValue const& value) { option.store(value); }

} // namespace importcore
} // namespace QELM
