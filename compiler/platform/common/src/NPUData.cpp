/*
 * Reads prepared data files into the constant-data blocks. Every reader goes through readDataFile,
 * which checks that the path exists, is a regular file and has a size between one byte and the
 * limit before reading it whole. Any failure throws std::runtime_error naming the quoted path, and
 * the counted overload also demands an exact byte count. Bias values are built little-endian from
 * 8-byte groups, while shift, fractional-length and input bytes are kept exactly as read.
 */
#include "NPUData.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <stdexcept>

namespace {

// The quotes keep an empty or space-bearing path visible in messages.
std::string quoted(std::string const& path) { return "\"" + path + "\""; }

// No prepared file of a real network comes near this.
constexpr std::uintmax_t kMaxDataFileBytes = std::uintmax_t(1) << 30;

// Whole content of a data file; an absent or empty file is an error. Only a
// regular file is opened, and its size is checked before anything is read:
// a device or a pipe could be endless or block forever.
std::vector<unsigned char> readDataFile(std::string const& path)
{
    // The error code receives status and size failures, so they become runtime errors naming the
    // path instead of filesystem exceptions.
    std::error_code ec;
    // An empty path skips the status query; the default file_status makes exists() false, so it
    // reports "cannot open".
    auto const status = path.empty() ? std::filesystem::file_status() : std::filesystem::status(path, ec);
    if (path.empty() || ec || !std::filesystem::exists(status))
        throw std::runtime_error("cannot open data file " + quoted(path));
    // Directories, devices and pipes stop here, before any read is tried.
    if (!std::filesystem::is_regular_file(status))
        throw std::runtime_error("data file " + quoted(path) + " is not a regular file");
    std::uintmax_t const size = std::filesystem::file_size(path, ec);
    if (ec)
        throw std::runtime_error("cannot read data file " + quoted(path));
    // Rejecting empty files means every block read from a file holds at least one byte.
    if (size == 0)
        throw std::runtime_error("data file " + quoted(path) + " is short: it is empty");
    if (size > kMaxDataFileBytes)
        throw std::runtime_error("data file " + quoted(path) + " is too long: " + std::to_string(size) +
                                 " bytes, at most " + std::to_string(kMaxDataFileBytes));
    // The stream can still fail to open after the checks, for example when permissions deny
    // reading.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open data file " + quoted(path));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A shorter count means the file shrank after its size was taken.
    if (in.gcount() != static_cast<std::streamsize>(size))
        throw std::runtime_error("cannot read data file " + quoted(path));
    return bytes;
}

// A file that must hold exactly `count` bytes.
std::vector<unsigned char> readDataFile(std::string const& path, std::size_t count)
{
    std::vector<unsigned char> bytes = readDataFile(path);
    // For example, 12 bytes where 16 are expected gives "is short: 12 bytes, expected 16".
    if (bytes.size() != count)
        throw std::runtime_error("data file " + quoted(path) + (bytes.size() < count ? " is short: " : " is too long: ") +
                                 std::to_string(bytes.size()) + " bytes, expected " + std::to_string(count));
    return bytes;
}

} // namespace

NPUBiasFileData::NPUBiasFileData(std::string const& path)
{
    std::vector<unsigned char> const bytes = readDataFile(path);
    // For example, a 20-byte file is rejected, since 20 is not a multiple of 8.
    if (bytes.size() % 8 != 0)
        throw std::runtime_error("data file " + quoted(path) + " is short: " + std::to_string(bytes.size()) +
                                 " bytes is not a whole number of 64-bit values");
    _values.reserve(bytes.size() / 8);
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        uint64_t v = 0;
        // k runs down from 7, so the last byte of each group ends most significant: bytes 01 00 00
        // 00 00 00 00 00 give 1.
        for (int k = 7; k >= 0; --k)
            v = (v << 8) | bytes[at + static_cast<std::size_t>(k)];
        _values.push_back(static_cast<unsigned long>(v));
    }
}

NPUShiftFileData::NPUShiftFileData(std::string const& path) : _data(readDataFile(path)) {}

// The weight, bias and input fractional lengths stay empty.
NPUFractionalLengthFileData::NPUFractionalLengthFileData(std::string const& outPath)
    : _out(readDataFile(outPath))
{
}

NPUFractionalLengthFileData::NPUFractionalLengthFileData(std::string const& inPath, std::string const& outPath)
    : _out(readDataFile(outPath))
{
    // Only input 0 is filled; inputs 1 to 3 stay empty, and an index of 4 or more makes the getter
    // throw.
    _in[0] = readDataFile(inPath);
}

NPUFractionalLengthFileData::NPUFractionalLengthFileData(std::string const& outPath, std::string const& weightPath,
                                                         std::string const& biasPath)
    : _out(readDataFile(outPath)), _weight(readDataFile(weightPath)), _bias(readDataFile(biasPath))
{
}

NPUMultipleInputFileData::NPUMultipleInputFileData(std::string const& name, unsigned int count,
                                                   unsigned int inputDepth, unsigned int outputDepth)
{
    // A count above 8 is rejected before any file is opened; a count of 0 reads only the output
    // file.
    if (count > _inputs.size())
        throw std::runtime_error("multiple-input data \"" + name + "\": " + std::to_string(count) +
                                 " inputs, at most " + std::to_string(_inputs.size()) + " supported");
    for (unsigned int k = 0; k < count; ++k) {
        _inputs[k] = readDataFile(name + "_in" + std::to_string(k) + ".bin");
        // Each fractional-length file must hold exactly inputDepth bytes, while an input file may
        // have any non-zero size.
        _fls[k] = readDataFile(name + "_fl" + std::to_string(k) + ".bin", inputDepth);
    }
    // The output file must hold exactly outputDepth bytes, one per output channel.
    _outFl = readDataFile(name + "_out_fl.bin", outputDepth);
}

void from_file(std::string const& path, std::vector<int8_t>& bytes)
{
    std::vector<unsigned char> const content = readDataFile(path);
    // Resizing replaces whatever the vector held before, so it ends up the exact size of the file.
    bytes.resize(content.size());
    // Byte-wise copy from unsigned char into int8_t storage; both types are one byte wide.
    std::memcpy(bytes.data(), content.data(), content.size());
}
