// Small BMP files for the --run tests, with every header field settable so
// that a case can break exactly one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelmc_test {

struct BmpFields {
    int32_t width = 3;
    int32_t height = 2;  // negative: rows stored top-down
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t headerSize = 40;
    int32_t dataOffsetShift = 0;  // added to the natural offset of the pixels
    int cutBytes = 0;             // bytes removed from the end of the file
};

inline void putLe(std::string& s, std::size_t at, uint32_t v, int bytes)
{
    std::string field;
    for (int i = 0; i < bytes; ++i)
        field += char((v >> (8 * i)) & 0xff);
    s.replace(at, field.size(), field);
}

// Pixel (x, y), y = 0 at the top, gets B = 10x + y, G = 100 + B, R = 200 - B,
// so that every pixel and channel differ. Rows are padded to 4 bytes with 0xEE.
inline std::string makeBmp(BmpFields const& f)
{
    uint32_t const h = uint32_t(f.height < 0 ? -f.height : f.height);
    uint32_t const w = uint32_t(f.width > 0 ? f.width : 0);
    uint32_t const stride = (w * 3 + 3) / 4 * 4;
    uint32_t const offset = 14 + f.headerSize;
    std::string s(offset + stride * h, '\0');
    s[0] = 'B';
    s[1] = 'M';
    putLe(s, 2, uint32_t(s.size()), 4);
    putLe(s, 10, uint32_t(int64_t(offset) + f.dataOffsetShift), 4);
    putLe(s, 14, f.headerSize, 4);
    if (f.headerSize >= 40) {
        putLe(s, 18, uint32_t(f.width), 4);
        putLe(s, 22, uint32_t(f.height), 4);
        putLe(s, 26, 1, 2);
        putLe(s, 28, f.bitCount, 2);
        putLe(s, 30, f.compression, 4);
    }
    for (uint32_t row = 0; row < h; ++row) {
        uint32_t const y = f.height < 0 ? row : h - 1 - row;
        std::size_t const at = offset + std::size_t(stride) * row;
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t const b = uint8_t(10 * x + y);
            s[at + 3 * x] = char(b);
            s[at + 3 * x + 1] = char(100 + b);
            s[at + 3 * x + 2] = char(200 - b);
        }
        for (uint32_t p = w * 3; p < stride; ++p)
            s[at + p] = char(0xEE);
    }
    s.resize(s.size() - std::size_t(f.cutBytes));
    return s;
}

// R, G, B of makeBmp's pixel (x, y).
inline std::vector<uint8_t> bmpPixel(uint32_t x, uint32_t y)
{
    uint8_t const b = uint8_t(10 * x + y);
    return {uint8_t(200 - b), uint8_t(100 + b), b};
}

} // namespace qelmc_test
