/*
 * Turns files named on the command line into byte tensors for a run, and ranks a run's results.
 * readFileBytes reads one regular file up to a byte limit. readBmpTensor then passes the bytes to
 * decodeBmp, which checks the headers and yields top-to-bottom R,G,B rows, and on to
 * resizeNearest, which samples those rows to the requested extents; decode errors gain the path as
 * a prefix. nhwcToNchw and nchwToNhwc reorder a tensor between channel-last and channel-first
 * layouts after checking its size against the four extents. topValues ranks byte codes, read as
 * signed or unsigned, from the highest down.
 */
#include "RunInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qelm {
namespace qelmc {

namespace {

// Fields are little-endian whatever the host.
uint32_t readU32(std::vector<uint8_t> const& b, std::size_t at)
{
    // The caller guarantees that at + 3 lies inside b; no bound is checked here.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Same byte order as readU32, over two bytes.
uint16_t readU16(std::vector<uint8_t> const& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

int32_t readI32(std::vector<uint8_t> const& b, std::size_t at)
{
    // Copying the bit pattern through memcpy turns 0xFFFFFFFF into -1 without relying on an
    // unsigned-to-signed conversion.
    uint32_t const u = readU32(b, at);
    int32_t s;
    std::memcpy(&s, &u, sizeof s);
    return s;
}

// Holds 'BM', the file size, two reserved words and the 4-byte pixel data offset that is read at
// byte 10.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;  // the smallest header with 32-bit extents

void checkExtents(NN::Feature::Shape const& shape, std::size_t count)
{
    // The product is taken in 64 bits from the first factor on; shape 1,3,224,224, for example,
    // expects 150528 values.
    uint64_t const expected = uint64_t(shape.s0) * shape.s1 * shape.s2 * shape.s3;
    if (expected != count)
        throw std::invalid_argument("tensor of " + std::to_string(count) + " values for extents that need " +
                                    std::to_string(expected));
}

} // namespace

RgbImage decodeBmp(std::vector<uint8_t> const& bytes)
{
    // The checks go from the cheapest to the most dependent: the signature, then enough bytes for
    // the info header's size field at offset 14, then the whole header that field declares.
    if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M')
        throw InputError("not a BMP image (it does not start with 'BM')");
    if (bytes.size() < kFileHeaderSize + 4)
        throw InputError("the BMP headers are cut short (" + std::to_string(bytes.size()) + " bytes)");
    // The info header begins with its own size; 40 or more means the fields read below, at offsets
    // 18 to 30, are present.
    uint32_t const headerSize = readU32(bytes, kFileHeaderSize);
    if (headerSize < kInfoHeaderSize)
        throw InputError("BMP info header of " + std::to_string(headerSize) +
                         " bytes; only headers of 40 bytes or more (32-bit extents) are read");
    // Both sides are widened to 64 bits, so a declared header size near UINT32_MAX cannot wrap the
    // sum.
    if (bytes.size() < kFileHeaderSize + kInfoHeaderSize || uint64_t(bytes.size()) < kFileHeaderSize + uint64_t(headerSize))
        throw InputError("the BMP headers are cut short (" + std::to_string(bytes.size()) + " bytes)");

    // The fixed offsets 10, 18, 22, 28 and 30 all lie inside the 54 bytes checked above.
    uint32_t const dataOffset = readU32(bytes, 10);
    int32_t const width = readI32(bytes, 18);
    int32_t const rawHeight = readI32(bytes, 22);
    uint16_t const bitCount = readU16(bytes, 28);
    uint32_t const compression = readU32(bytes, 30);

    if (bitCount != 24)
        throw InputError(std::to_string(bitCount) + "-bit BMP; only 24-bit images are read");
    if (compression != 0)
        throw InputError("compressed BMP (method " + std::to_string(compression) +
                         "); only uncompressed images are read");
    // A negative height stores the rows top-down; INT32_MIN has no positive.
    if (width <= 0 || rawHeight == 0 || rawHeight == std::numeric_limits<int32_t>::min())
        throw InputError("BMP of " + std::to_string(width) + " x " + std::to_string(rawHeight) +
                         " pixels; both extents must be non-zero and the width positive");
    bool const topDown = rawHeight < 0;
    uint32_t const w = uint32_t(width);
    // The negation is done in 64 bits; INT32_MIN was refused above, so the result fits in 32 bits.
    uint32_t const h = topDown ? uint32_t(-int64_t(rawHeight)) : uint32_t(rawHeight);

    // Pixel data may not overlap the headers; the offset may still point past them to skip any
    // gap.
    if (uint64_t(dataOffset) < kFileHeaderSize + uint64_t(headerSize))
        throw InputError("BMP pixel data offset " + std::to_string(dataOffset) + " lies inside the headers");
    // Rows are padded to 4 bytes; the last row's padding may be left out.
    uint64_t const rowBytes = uint64_t(w) * 3;
    // Example: width 5 gives rowBytes 15 and stride 16, while width 4 gives 12 for both.
    uint64_t const stride = (rowBytes + 3) / 4 * 4;
    // h is at least 1 here, so h - 1 cannot wrap. Example: offset 54 with a 5 x 2 image needs 54 +
    // 16 + 15 = 85 bytes.
    uint64_t const needed = uint64_t(dataOffset) + stride * (h - 1) + rowBytes;
    if (needed > bytes.size())
        throw InputError("BMP of " + std::to_string(w) + " x " + std::to_string(h) + " pixels needs " +
                         std::to_string(needed) + " bytes; the file holds " + std::to_string(bytes.size()));

    RgbImage image;
    image.width = w;
    image.height = h;
    // The output has no row padding: exactly w * 3 bytes per row.
    image.pixels.resize(std::size_t(rowBytes) * h);
    for (uint32_t y = 0; y < h; ++y) {
        // A bottom-up file stores the image's last row first, so output row y reads file row h - 1
        // - y; a top-down file reads row y.
        uint32_t const fileRow = topDown ? y : h - 1 - y;
        uint8_t const* src = bytes.data() + dataOffset + stride * fileRow;
        uint8_t* dst = image.pixels.data() + rowBytes * y;
        for (uint32_t x = 0; x < w; ++x, src += 3, dst += 3) {
            // BMP stores each pixel as B,G,R; the copy swaps the order to R,G,B.
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    return image;
}

// Each output pixel takes the source pixel at floor(x * srcWidth / width) and floor(y * srcHeight
// / height), computed in 64 bits so the indices stay below the source extents. Example: a 4-wide
// source shrunk to 2 wide reads columns 0 and 2. A zero width or height gives an empty result.
std::vector<uint8_t> resizeNearest(RgbImage const& image, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> out(std::size_t(width) * height * 3);
    uint8_t* dst = out.data();
    for (uint32_t y = 0; y < height; ++y) {
        uint64_t const sy = uint64_t(y) * image.height / height;
        for (uint32_t x = 0; x < width; ++x, dst += 3) {
            uint64_t const sx = uint64_t(x) * image.width / width;
            std::copy_n(image.pixels.data() + (sy * image.width + sx) * 3, 3, dst);
        }
    }
    return out;
}

std::vector<uint8_t> readFileBytes(std::string const& path, std::size_t limit)
{
    // Opened without blocking, so that a FIFO with no writer is refused here
    // instead of holding qelmc forever; only a regular file ends for sure.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw InputError(path + ": cannot be opened: " + std::strerror(errno));
    // Closes the descriptor on every way out, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw InputError(path + ": cannot be read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw InputError(path + ": is a folder, not a file");
    if (!S_ISREG(st.st_mode))
        throw InputError(path + ": is not a regular file");
    // Refusing by st_size before any read avoids buffering an oversized file; the check inside the
    // loop covers a file that grows.
    if (uint64_t(st.st_size) > limit)
        throw InputError(path + ": holds more than " + std::to_string(limit) + " bytes");
    std::vector<uint8_t> bytes;
    // Reads in 64 KiB pieces from a buffer on the stack.
    char chunk[1 << 16];
    for (;;) {
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw InputError(path + ": cannot be read: " + std::strerror(errno));
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // The file may grow while it is read.
        if (bytes.size() > limit)
            throw InputError(path + ": holds more than " + std::to_string(limit) + " bytes");
    }
    return bytes;
}

std::vector<uint8_t> readBmpTensor(std::string const& path, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> const bytes = readFileBytes(path, kMaxImageBytes);
    // Decode errors carry no path, so one is prefixed here; the errors of readFileBytes already
    // name the path and are raised outside this block.
    try {
        return resizeNearest(decodeBmp(bytes), width, height);
    } catch (InputError const& e) {
        throw InputError(path + ": " + e.what());
    }
}

// s1 is the channel count and s2 * s3 the plane size. Example: with shape 1,3,2,2 the value at
// pixel 1, channel 2 moves from index 1*3+2 = 5 to 2*4+1 = 9.
std::vector<uint8_t> nhwcToNchw(std::vector<uint8_t> const& values, NN::Feature::Shape const& shape)
{
    checkExtents(shape, values.size());
    std::size_t const c = shape.s1, plane = std::size_t(shape.s2) * shape.s3;
    std::vector<uint8_t> out(values.size());
    for (std::size_t n = 0; n < shape.s0; ++n)
        for (std::size_t p = 0; p < plane; ++p)
            for (std::size_t k = 0; k < c; ++k)
                out[(n * c + k) * plane + p] = values[(n * plane + p) * c + k];
    return out;
}

// The exact inverse of nhwcToNchw, with the same extents and the same size check.
std::vector<uint8_t> nchwToNhwc(std::vector<uint8_t> const& values, NN::Feature::Shape const& shape)
{
    checkExtents(shape, values.size());
    std::size_t const c = shape.s1, plane = std::size_t(shape.s2) * shape.s3;
    std::vector<uint8_t> out(values.size());
    for (std::size_t n = 0; n < shape.s0; ++n)
        for (std::size_t k = 0; k < c; ++k)
            for (std::size_t p = 0; p < plane; ++p)
                out[(n * plane + p) * c + k] = values[(n * c + k) * plane + p];
    return out;
}

// Ties keep the lower index first, which makes the order deterministic; partial_sort orders only
// the first keep entries. With signedCodes each byte is read as int8, so 0xFF ranks as -1 rather
// than 255. A k above count returns every value, and a count of 0 returns an empty vector.
std::vector<RankedValue> topValues(uint8_t const* values, std::size_t count, std::size_t k, bool signedCodes)
{
    std::vector<RankedValue> all;
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        all.push_back({i, signedCodes ? int(static_cast<int8_t>(values[i])) : int(values[i])});
    std::size_t const keep = std::min(k, count);
    std::partial_sort(all.begin(), all.begin() + keep, all.end(), [](RankedValue const& a, RankedValue const& b) {
        return a.value != b.value ? a.value > b.value : a.index < b.index;
    });
    all.resize(keep);
    return all;
}

} // namespace qelmc
} // namespace qelm
