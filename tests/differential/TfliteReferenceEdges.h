// TFLite's SPLIT, MEAN, QUANTIZE and DEQUANTIZE for 8-bit per-tensor models,
// beside the kernels of TfliteReference.h. Codes are held as the file's
// bytes (an int8 code as its two's-complement byte); a float tensor (a graph
// input a QUANTIZE reads, a DEQUANTIZE's output) holds its floats' bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "TfliteReference.h"

namespace tfref {

enum EdgeOpcode : int32_t { kDequantize = 6, kMean = 40, kSplit = 49, kQuantize = 114 };

// A tensor's codes read as integers in its own type (uint8 or int8).
struct Codes {
    float scale = 0;
    int32_t zeroPoint = 0;
    bool int8 = false;
    int32_t lo() const { return int8 ? -128 : 0; }
    int32_t hi() const { return int8 ? 127 : 255; }
    int32_t read(uint8_t byte) const { return int8 ? int32_t(int8_t(byte)) : int32_t(byte); }
    uint8_t write(int32_t code) const { return static_cast<uint8_t>(code); }  // two's complement for int8
};

// Floats to and from a Tensor's byte store.
std::vector<uint8_t> floatBytes(std::vector<float> const& values);
std::vector<float> floatsOf(std::vector<uint8_t> const& bytes);

// SPLIT along channels into `parts` equal tensors; bytes are copied.
std::vector<Tensor> splitChannels(Tensor const& in, int parts);

// MEAN over height and width of every channel, per channel S = Σ q over the
// n = H·W positions: with equal quantisation (S + n/2)/n (the codes'
// rounded mean); otherwise round((S/n − zp_in)·s_in/s_out) + zp_out in
// double, ties away from zero, clamped to the type.
Tensor meanHeightWidth(Tensor const& in, Codes inQ, Codes outQ);

// QUANTIZE of codes: zp_out + rescale(q − zp_in, s_in/s_out), clamped to the
// output type; from float: round(x/s) + zp, ties away from zero, clamped.
Tensor requantizeCodes(Tensor const& in, Codes inQ, Codes outQ);
Tensor quantizeFloats(Tensor const& in, Codes outQ);
// DEQUANTIZE: s·(q − zp) as floats.
Tensor dequantizeCodes(Tensor const& in, Codes inQ);

// Runs `op` when it is one of the operators above and returns true; its
// outputs go into `tensors`.
bool runEdgeOperator(tflw::Model const& model, tflw::Operator const& op, std::vector<Tensor>& tensors);

} // namespace tfref
