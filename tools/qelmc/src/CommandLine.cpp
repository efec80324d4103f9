/*
 * Turns qelmc's argument list into a CommandLine and builds the help text. parseCommandLine walks
 * the arguments once, left to right: a plain argument becomes the single network file, and each
 * flag takes its value either attached (--flag=value, -v2, -ofile) or from the next argument.
 * Flags it does not handle itself are looked up in the compile option table and become overrides
 * in the order given. Every problem is thrown as UsageError, and the checks that involve several
 * flags run only after the last argument. usageText lists the fixed flags, then one line per entry
 * of the same option table.
 */
#include "CommandLine.h"

#include <sstream>

namespace QELM {
namespace qelmc {

namespace {

// "--flag=value" splits into flag and value; anything else has no inline value.
bool splitInline(std::string const& arg, std::string& flag, std::string& value)
{
    // Only arguments that start with "--" and contain '=' split, at the first '=': "--dot=a=b"
    // gives flag "--dot" and value "a=b". "-o=x" is not split here; the short-flag rule below then
    // gives it the value "=x".
    auto const eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos)
        return false;
    flag = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

} // namespace

CommandLine parseCommandLine(std::vector<std::string> const& args)
{
    CommandLine cl;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        // An empty argument and a bare "-" count as file names, and after "--" so does every
        // argument, even one starting with '-'. A second such argument throws at once, whatever
        // its position.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!cl.input.empty())
                throw UsageError("one network file only ('" + cl.input + "' and '" + arg + "')");
            cl.input = arg;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string flag = arg;
        std::string value;
        bool const hasInline = splitInline(arg, flag, value);
        // -v2 and -ofile are the short flags with their value attached.
        if (!hasInline && (arg.rfind("-v", 0) == 0 || arg.rfind("-o", 0) == 0) && arg.size() > 2 && arg[1] != '-') {
            flag = arg.substr(0, 2);
            value = arg.substr(2);
        }
        // True when the value came with the flag, either after '=' or from the short-flag split,
        // which leaves `flag` different from `arg`. Flags without a value use this to refuse
        // "--help=1". takeValue then returns the attached text instead of consuming the next
        // argument.
        bool const attached = hasInline || flag != arg;
        // Advances `i` past the argument it returns, so the loop does not read that argument again
        // as a flag or a file. A value starting with '-' is still taken: "-o -v" writes to a file
        // named "-v".
        auto takeValue = [&]() -> std::string {
            if (attached)
                return value;
            if (i + 1 >= args.size())
                throw UsageError(flag + " needs a value");
            return args[++i];
        };

        if (flag == "--help" || flag == "-h") {
            if (attached)
                throw UsageError(flag + " takes no value");
            cl.help = true;
        } else if (flag == "--version") {
            if (attached)
                throw UsageError(flag + " takes no value");
            cl.version = true;
        } else if (flag == "-o") {
            cl.output = takeValue();
            if (cl.output.empty())
                throw UsageError("-o needs a file name");
        } else if (flag == "-v") {
            std::string const level = takeValue();
            // Exactly one digit from 0 to 4, so "-v 10" and "-v -1" are refused; the level stored
            // is the digit's value.
            if (level.size() != 1 || level[0] < '0' || level[0] > '4')
                throw UsageError("-v needs a level from 0 (everything) to 4 (errors only), not '" + level + "'");
            cl.verbosity = level[0] - '0';
        } else if (flag == "--dot") {
            cl.dotFile = takeValue();
        } else if (flag == "--order-dir") {
            cl.orderDir = takeValue();
        } else if (flag == "--run") {
            // Every argument up to the next flag is an input file; '--run=F' names one.
            auto const isFile = [&args](std::size_t k) {
                // An argument ends the list at the first empty one or the first starting with '-'.
                // A network file written right after the run inputs is therefore taken as one more
                // input.
                return k < args.size() && !args[k].empty() && args[k][0] != '-';
            };
            if (attached) {
                // "--run=" with nothing after '=' is refused like a bare --run at the end.
                // Repeated --run flags append to the same list.
                if (value.empty())
                    throw UsageError("--run needs at least one input file");
                cl.runInputs.push_back(value);
            } else {
                if (!isFile(i + 1))
                    throw UsageError("--run needs at least one input file");
                while (isFile(i + 1))
                    cl.runInputs.push_back(args[++i]);
            }
        } else if (flag == "--run-out") {
            cl.runOut = takeValue();
            if (cl.runOut.empty())
                throw UsageError("--run-out needs a file name prefix");
        } else if (flag == "--labels") {
            cl.labels = takeValue();
        } else if (importcore::CompileOptionSpec const* option = importcore::findOptionByFlag(flag)) {
            // A switch alone means on; its value, if any, is attached with '='.
            std::string const text =
                option->type == importcore::OptionType::Switch ? (hasInline ? value : std::string("1")) : takeValue();
            // The chip kinds are few; a number past them is a typing error, not a file to refuse.
            if (flag == "--soc" && (text.size() != 1 || text[0] < '0' || text[0] > '3'))
                throw UsageError("--soc needs a chip kind from 0 to 3, not '" + text + "'");
            try {
                // parseOptionText reports bad text as std::invalid_argument; it is rethrown as
                // UsageError so the caller sees one exception type. A flag given twice adds two
                // overrides, in that order.
                cl.overrides.push_back({option, importcore::parseOptionText(*option, text)});
            } catch (std::invalid_argument const& e) {
                throw UsageError(e.what());
            }
        } else {
            throw UsageError("unknown flag '" + flag + "'");
        }
    }
    // These checks need the whole line. --help or --version alone need no network file, and
    // --run-out or --labels may come before --run.
    if (cl.input.empty() && !cl.help && !cl.version)
        throw UsageError("no network file given");
    if (cl.runInputs.empty() && !cl.runOut.empty())
        throw UsageError("--run-out needs --run");
    if (cl.runInputs.empty() && !cl.labels.empty())
        throw UsageError("--labels needs --run");
    return cl;
}

std::string usageText()
{
    std::ostringstream out;
    out << "usage: qelmc NETWORK.json|MODEL.tflite [options]\n"
           "\n"
           "Compiles a network for the NPU and writes the backend's listing.\n"
           "The file's content, not its name, chooses the importer: a TensorFlow Lite\n"
           "model or our JSON network format (docs/network-format.md).\n"
           "\n"
           "  -o FILE                  write the listing to FILE (default: standard output)\n"
           "  -v LEVEL                 show log records of LEVEL and above: 0 progress and\n"
           "                           dumps ... 4 errors only (default 4)\n"
           "  --dot FILE               write the compiled graph as a dot file\n"
           "  --order-dir DIR          folder for the order.json debug file (the compiled\n"
           "                           graph's order of inputs and outputs)\n"
           "  --run INPUT...           run the compiled graph on the host: one file per\n"
           "                           network input, in the model's own order (a .tflite\n"
           "                           file's input list, a JSON network's layer order);\n"
           "                           every argument up to the next flag is an input. A .bmp\n"
           "                           (24-bit) is resized to the input; any other file is\n"
           "                           raw bytes in the model's layout (N,H,W,C for .tflite):\n"
           "                           uint8 codes for input kind 1 (an int8 .tflite model's\n"
           "                           own int8 codes, moved by +128 for the NPU), int8 codes\n"
           "                           at the input's fractional length for the other kinds\n"
           "                           (no .bmp there). The listing is written only with -o.\n"
           "  --run-out PREFIX         write the model's output i as raw bytes to\n"
           "                           PREFIX<i>.bin, in its own codes (int8 outputs moved\n"
           "                           back by -128)\n"
           "  --labels FILE            names for the top-5 of a vector output, line i for\n"
           "                           index i\n"
           "  -h, --help               show this text\n"
           "  --version                show the version line\n"
           "\n"
           "Compile options (each wins over the file's \"options\"):\n";
    // One entry per option, in table order. The flag and its placeholder are padded to 27 columns
    // so the meanings line up: a 9-character left part gets 18 spaces. A left part of 27
    // characters or more ends its own line, and the meaning starts on the next one after 27
    // spaces.
    for (auto const& option : importcore::compileOptionSpecs()) {
        std::string left = std::string("  ") + option.flag;
        if (option.type == importcore::OptionType::Text)
            left += " TEXT";
        else if (option.type == importcore::OptionType::Number)
            left += " N";
        else
            left += "[=0|1]";
        if (left.size() < 27)
            left.resize(27, ' ');
        else
            left += "\n" + std::string(27, ' ');
        out << left << option.meaning << "\n";
    }
    out << "\n"
           "Exit codes: 0 compiled (and run); 1 usage error; 2 network or input file\n"
           "refused; 5 framework not supported; 6 backend failure; 7 a layer could not be\n"
           "translated; 8 the reference executor could not run the compiled graph.\n";
    return out.str();
}

} // namespace qelmc
} // namespace QELM
