/*
 * Provides what the importers share: the error type with its problem list, the problem collector,
 * shape text, the compile-options rollback and format sniffing. ImportError builds its full
 * message from the file name and the problems when it is constructed. ProblemCollector gathers
 * problems so that fail() can throw them all in one ImportError. CompileOptionsGuard copies the
 * options singleton and the quantised-input knob when it is constructed, and writes them back on
 * destruction unless commit() came first. detectFileFormat reads at most 64 bytes and hands them
 * to detectFormat.
 */
#include "ImportCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Configuration.h"

namespace QELM {
namespace importcore {

namespace {

// With file "m.json" and two problems, this gives "m.json: cannot import the model:\n  A\n  B". An
// empty file name drops the prefix. An empty list takes the multi-problem branch and gives only
// the header.
std::string composeText(std::string const& file, std::vector<Problem> const& problems)
{
    std::string text = file.empty() ? std::string() : file + ": ";
    if (problems.size() == 1)
        return text + problems[0].text();
    text += "cannot import the model:";
    for (auto const& p : problems)
        text += "\n  " + p.text();
    return text;
}

// An empty list yields a default Problem, so the base constructor never indexes an empty vector.
Problem firstOf(std::vector<Problem> const& problems) { return problems.empty() ? Problem{} : problems[0]; }

} // namespace

ImportError::ImportError(std::string message) : ImportError("", {Problem{"", "", std::move(message), ""}}) {}

// The base is built before _problems takes the list over.
ImportError::ImportError(std::string file, std::vector<Problem> problems)
    : QELM::LayerError(composeText(file, problems), firstOf(problems).layer, firstOf(problems).kind,
                       firstOf(problems).message),
      _file(std::move(file)), _problems(std::move(problems))
{
}

// Appends in order; the collector keeps its own file name, and e's file name is dropped.
void ProblemCollector::add(ImportError const& e)
{
    _problems.insert(_problems.end(), e.problems().begin(), e.problems().end());
}

void ProblemCollector::throwIfAny() const
{
    if (!_problems.empty())
        fail();
}

// Throws a copy of the list, so the collector can still be read afterwards.
void ProblemCollector::fail() const { throw ImportError(_file, _problems); }

std::string formatShape(std::vector<int> const& shape)
{
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Takes the snapshot at construction, so the guard must exist before the first applyOption.
CompileOptionsGuard::CompileOptionsGuard()
    : _options(QELM::CompileOptions::GetInstance()), _quantizedInput(Configuration::FRONTEND_USE_QUANTIZED_INPUT)
{
}

// Because this runs during unwinding too, an exception thrown out of the import also restores the
// options.
CompileOptionsGuard::~CompileOptionsGuard()
{
    if (_committed)
        return;
    QELM::CompileOptions::GetInstance() = _options;
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = _quantizedInput;
}

namespace {

// How far into a file the format shows.
constexpr std::size_t kHeadBytes = 64;

// Looks at no more than eight bytes. It quotes them as text only when all of them are printable
// ASCII; otherwise it writes hex pairs, so bytes 0x00 0x1f give "bytes 00 1f".
std::string describeBytes(uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return "an empty file";
    std::size_t const shown = std::min<std::size_t>(size, 8);
    bool printable = true;
    for (std::size_t i = 0; i < shown; ++i)
        printable = printable && data[i] >= 0x20 && data[i] < 0x7f;
    if (printable)
        return "text beginning \"" + std::string(reinterpret_cast<char const*>(data), shown) + "\"";
    static char const hex[] = "0123456789abcdef";
    std::string out = "bytes";
    for (std::size_t i = 0; i < shown; ++i) {
        out += ' ';
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
    }
    return out;
}

} // namespace

DetectedFormat detectFormat(uint8_t const* data, std::size_t size)
{
    // A flatbuffer names its schema in the four bytes after the root offset.
    if (size >= 8 && std::memcmp(data + 4, "TFL3", 4) == 0)
        return {FileFormat::Tflite, ""};
    std::size_t i = 0;
    // Skipping the byte order mark and then blanks lets a JSON file that starts with either still
    // be recognised.
    if (size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf)
        i = 3;  // a UTF-8 byte order mark
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r'))
        ++i;
    if (i < size && (data[i] == '{' || data[i] == '['))
        return {FileFormat::Json, ""};
    // Describes the bytes that follow the skipped prefix. A head of nothing but blanks therefore
    // reads as "an empty file".
    return {FileFormat::Unknown, describeBytes(data + i, size - i)};
}

DetectedFormat detectFileFormat(std::string const& path)
{
    std::error_code ec;
    // The error_code overload does not throw; a failed check counts as "not a directory", and
    // fopen then reports the problem.
    if (std::filesystem::is_directory(path, ec))
        throw ImportError(path + ": is a directory");
    // The unique_ptr closes the file on every exit, including the throws below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        throw ImportError(path + ": cannot be opened: " + std::strerror(errno));
    uint8_t head[kHeadBytes];
    // A file shorter than the head gives n below 64, and detectFormat sees only those bytes.
    // ferror tells a read failure apart from reaching the end of the file.
    std::size_t const n = std::fread(head, 1, sizeof head, f.get());
    if (std::ferror(f.get()))
        throw ImportError(path + ": cannot read the file");
    return detectFormat(head, n);
}

} // namespace importcore
} // namespace QELM
