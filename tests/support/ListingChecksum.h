// The listing's checksum, computed here from the bytes a test expects: XXH3-64
// with seed 0, as 16 lower-case hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace test_support {

inline std::string listingChecksum(void const* bytes, std::size_t size)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits(bytes, size)));
    return text;
}

template <typename Byte>
std::string listingChecksum(std::vector<Byte> const& bytes)
{
    static_assert(sizeof(Byte) == 1, "bytes only");
    return listingChecksum(bytes.data(), bytes.size());
}

// Collects values as the listing hashes them: little-endian, `width` bytes each.
class ListingBytes {
public:
    void add(uint64_t v, unsigned width)
    {
        for (unsigned k = 0; k < width; ++k)
            _bytes.push_back(static_cast<unsigned char>((v >> (8 * k)) & 0xFF));
    }
    std::string checksum() const { return listingChecksum(_bytes); }

private:
    std::vector<unsigned char> _bytes;
};

} // namespace test_support
