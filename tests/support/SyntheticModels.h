// Small synthetic TFLite models for the importer tests and the fuzz corpus.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TfliteWriter.h"

namespace tflw {

// Builtin opcodes and options tags used below.
enum Op : int32_t {
    ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4, FULLY_CONNECTED = 9,
    MAX_POOL_2D = 17, RELU = 19, RESHAPE = 22, SOFTMAX = 25, CUSTOM = 32, PAD = 34, SPLIT = 49,
    DEQUANTIZE = 6, MEAN = 40, SPLIT_V = 102, QUANTIZE = 114,
};
enum Tag : uint8_t {
    Conv2DOptions = 1, DepthwiseConv2DOptions = 2, Pool2DOptions = 5, FullyConnectedOptions = 8,
    SoftmaxOptions = 9, ConcatenationOptions = 10, AddOptions = 11, ReducerOptions = 27, SplitOptions = 35,
};

// input [1,8,8,3] -> CONV_2D 3x3/2 SAME, 4 filters, fused RELU -> [1,4,4,4]
Model convRelu(int8_t type = UINT8);
// input [1,8,8,4] -> DEPTHWISE_CONV_2D 3x3/1 SAME -> [1,8,8,4]
Model depthwise();
// input [1,7,7,2] -> AVERAGE_POOL_2D 2x2/2 SAME -> [1,4,4,2] (pads 0/1 on both axes)
Model pool(int32_t opcode = AVERAGE_POOL_2D);
// inputs [1,4,4,2], [1,4,4,3] -> CONCATENATION axis 3 -> [1,4,4,5]
Model concat();
// inputs a, b [1,4,4,2] (int8) -> ADD -> [1,4,4,2]
Model add();
// input [1,4,4,2] -> PAD (0,0),(1,2),(0,1),(0,0) -> [1,7,5,2]
Model pad();
// input -> CONV_2D 1x1 -> RESHAPE [1,10] -> SOFTMAX: a classifier head
Model classifier();
// CONV_2D, then SPLIT_V and a CUSTOM op, neither of which maps
Model unsupported();
// float input -> CONV_2D 2x2/1 VALID, 2 filters over 3 channels
Model floatConv();
// float input -> QUANTIZE -> SPLIT in two: MEAN of one part -> DEQUANTIZE,
// the other part requantised by a QUANTIZE
Model edges();

// Every model above, written, by name; seeds for the fuzz corpus.
std::vector<std::pair<std::string, std::vector<uint8_t>>> seedFiles();

} // namespace tflw
