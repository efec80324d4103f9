// The data side of `qelmc --run`: 24-bit BMP images resized to an input,
// conversion between the model's N,H,W,C and the graph's N,C,H,W, and the
// ranking of a vector output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "NPUGraph.h"

namespace qelm {
namespace qelmc {

// A file --run cannot use (missing, wrong size, unsupported image); the
// message names the file and the problem.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pixels R, G, B, rows top-down, no padding.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// An uncompressed 24-bit BMP; anything else throws InputError (the message
// does not name the file: the caller knows it).
RgbImage decodeBmp(std::vector<uint8_t> const& bytes);

// Nearest neighbour without offsets or rounding: destination (x, y) copies
// source (x*Ws/W, y*Hs/H) in integers. Returns H,W,C bytes.
std::vector<uint8_t> resizeNearest(RgbImage const& image, uint32_t width, uint32_t height);

// Every byte of a regular file; InputError naming it when it is something
// else (a FIFO, a device, a folder), cannot be read or holds more than
// `limit` bytes.
std::vector<uint8_t> readFileBytes(std::string const& path, std::size_t limit);

// Larger than a 24-bit BMP of 16384 x 16384 pixels.
constexpr std::size_t kMaxImageBytes = std::size_t(1) << 30;

// The BMP at `path` decoded and resized to width x height: 1,H,W,3 bytes.
std::vector<uint8_t> readBmpTensor(std::string const& path, uint32_t width, uint32_t height);

// Between N,H,W,C bytes and N,C,H,W bytes; `shape` holds the extents
// N, C, H, W (s0..s3) either way.
std::vector<uint8_t> nhwcToNchw(std::vector<uint8_t> const& values, NN::Feature::Shape const& shape);
std::vector<uint8_t> nchwToNhwc(std::vector<uint8_t> const& values, NN::Feature::Shape const& shape);

struct RankedValue {
    std::size_t index;
    int value;
};

// The k largest values, highest first; ties go to the lower index. The bytes
// are uint8 codes, or int8 codes (two's complement) when `signedCodes`.
std::vector<RankedValue> topValues(uint8_t const* values, std::size_t count, std::size_t k, bool signedCodes = false);

} // namespace qelmc
} // namespace qelm
