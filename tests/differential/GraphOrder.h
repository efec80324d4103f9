// The model's tensors are NHWC; the compiled graph's are N,C,H,W.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ReferenceExecutor.h"

namespace tfref {

// Copies one image's NHWC bytes into a 1,C,H,W tensor. Element (y, x, ch) moves from (y*w + x)*c +
// ch to (ch*h + y)*w + x; with h = w = 2 and c = 3, (1, 0, 2) moves from 8 to 10.
inline QELM::Reference::Tensor toGraphOrder(std::vector<uint8_t> const& nhwc, int h, int w, int c)
{
    QELM::Reference::Tensor t;
    t.shape = NN::Feature::Shape(1, static_cast<uint32_t>(c), static_cast<uint32_t>(h), static_cast<uint32_t>(w));
    // The value count comes from the buffer, so nhwc must hold exactly h*w*c bytes.
    t.values.resize(nhwc.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch)
                t.values[static_cast<std::size_t>((ch * h + y) * w + x)] =
                    nhwc[static_cast<std::size_t>((y * w + x) * c + ch)];
    return t;
}

// The inverse of toGraphOrder. It reads channels, height and width from s1, s2 and s3, where
// toGraphOrder puts them, so a round trip gives back the original bytes.
inline std::vector<uint8_t> toModelOrder(QELM::Reference::Tensor const& t)
{
    int const c = static_cast<int>(t.shape.s1), h = static_cast<int>(t.shape.s2), w = static_cast<int>(t.shape.s3);
    std::vector<uint8_t> out(t.values.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch)
                out[static_cast<std::size_t>((y * w + x) * c + ch)] =
                    t.values[static_cast<std::size_t>((ch * h + y) * w + x)];
    return out;
}

} // namespace tfref
