// What every importer shares: the refusal type and its problem list, the
// bounds on what a file may state, the guard that undoes a failed import's
// compile options, shape text, and which reader a file's bytes are for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "LayerError.h"

namespace QELM {
namespace importcore {

// Bounds that keep the network model's 32-bit shape arithmetic exact:
// tensor extents, and windows, strides, dilations and pads.
constexpr int kMaxExtent = 1 << 24;
constexpr int kMaxWindow = 1 << 15;
// Far above any network this NPU runs; keeps element counts and byte sizes
// of a tensor within 64 bits without overflow checks at every step.
constexpr uint64_t kMaxTensorElements = uint64_t(1) << 31;
// Largest model file read into memory.
constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;

// One problem of a file: the layer (or operator, tensor) it is about, its
// kind, and what is wrong. An empty layer is a problem of the whole file.
struct Problem {
    std::string layer;
    std::string kind;
    std::string message;
    // How the file names the place when not as "layer 'L' (kind)", e.g. a
    // TFLite operator by its index: "operator 3 CONV_2D (output "x")".
    std::string label;

    std::string text() const
    {
        return label.empty() ? QELM::LayerError::text(layer, kind, message) : label + ": " + message;
    }
};

// Every refusal of a file: "FILE: problem" for one problem, and for several
// "FILE: cannot import the model:" with one indented line each. layer(),
// kind() and message() are the first problem's.
class ImportError : public QELM::LayerError {
public:
    explicit ImportError(std::string message);
    ImportError(std::string file, std::vector<Problem> problems);

    std::string const& file() const { return _file; }
    std::vector<Problem> const& problems() const { return _problems; }

private:
    std::string _file;
    std::vector<Problem> _problems;
};

// Gathers the problems of one file so that all are reported at once.
class ProblemCollector {
public:
    explicit ProblemCollector(std::string file) : _file(std::move(file)) {}

    void add(Problem problem) { _problems.push_back(std::move(problem)); }
    void add(std::string message) { _problems.push_back(Problem{"", "", std::move(message), ""}); }
    // The problems an ImportError carries, e.g. one a later step raised.
    void add(ImportError const& e);
    void insertFirst(std::string message) { _problems.insert(_problems.begin(), Problem{"", "", std::move(message), ""}); }

    bool empty() const { return _problems.empty(); }
    std::vector<Problem> const& problems() const { return _problems; }
    std::string const& file() const { return _file; }
    void setFile(std::string file) { _file = std::move(file); }

    // Throws one ImportError with every problem gathered, if there is one.
    void throwIfAny() const;
    [[noreturn]] void fail() const;

private:
    std::string _file;
    std::vector<Problem> _problems;
};

// "[1, 224, 224, 3]".
std::string formatShape(std::vector<int> const& shape);

// An import sets the process-wide compile options (and the quantised-input
// knob); when it fails, this puts back what was there before it began.
class CompileOptionsGuard {
public:
    CompileOptionsGuard();
    ~CompileOptionsGuard();
    CompileOptionsGuard(CompileOptionsGuard const&) = delete;
    CompileOptionsGuard& operator=(CompileOptionsGuard const&) = delete;
    void commit() { _committed = true; }

private:
    QELM::CompileOptions _options;
    bool _quantizedInput;
    bool _committed = false;
};

// Which importer reads a file, by its first bytes, not its name.
enum class FileFormat { Tflite, Json, Unknown };

struct DetectedFormat {
    FileFormat format = FileFormat::Unknown;
    // For Unknown: what the bytes look like, for the refusal.
    std::string description;
};

DetectedFormat detectFormat(uint8_t const* data, std::size_t size);
// Reads only the head of the file; throws ImportError when it cannot be read.
DetectedFormat detectFileFormat(std::string const& path);

} // namespace importcore
} // namespace QELM
