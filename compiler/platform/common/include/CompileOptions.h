// Process-wide compile options, filled by the loader before a compilation.
#pragma once

#include <cstdint>
#include <string>

namespace QELM {

class CompileOptions {
public:
    static CompileOptions& GetInstance();

    std::string policyMaker;
    std::string framework;
    std::string dataPath;
    std::string intermediateOutputName;
    std::string inputFormat = "NO_FORMAT";

    uint32_t quantizationType = 0;  // 2 selects zero-point handling
    uint32_t dataBitWidth = 8;
    uint32_t sramSize = 0;          // 0 keeps the backend's default
    uint32_t socType = 0;
    uint32_t inputKind = 0;         // 0 fixed point, 1 on-device quantised
    uint32_t shapeLayout = 0;       // non-zero: 4-entry shapes are stored N,H,W,C
    uint32_t kernelLayout = 0;      // non-zero: kernel values are O,H,W,I
    uint32_t quantizationMode = 3;  // 1 int8 weights, 3 uint8 weights

    // Back to the defaults above.
    void reset() { *this = CompileOptions(); }
};

} // namespace QELM
