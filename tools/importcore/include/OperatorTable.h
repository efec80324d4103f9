// The operators the importers know, one row each: how a file names them,
// the layer the network model gets, and where each can run. The importer's
// dispatch, the capability test and the table in docs/capabilities.md are
// all read from here; adding an operator is one row plus its mapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QELM {
namespace importcore {

// Importer-neutral; the order is the order of the rows.
enum class OperatorKind : uint8_t {
    Convolution, DepthwiseConvolution, TransposedConvolution, FullyConnected, MaxPool, AveragePool,
    Concatenation, Add, Multiply, Maximum, Reshape, Squeeze, Softmax, Relu, Relu6, Logistic, Tanh, Pad,
    Split, Mean, Quantize, Dequantize,
};
constexpr std::size_t kOperatorKinds = static_cast<std::size_t>(OperatorKind::Dequantize) + 1;

enum class Path { Quantised, FixedPoint };
// Npu: compiled for the NPU; Host: accepted, the host computes it around
// the compiled graph; Refused: the compile is refused naming the operator.
enum class Placement { Npu, Host, Refused };

// What the table says of one operator on one path, and its text there.
struct CapabilityCell {
    Placement placement;
    char const* text;
};

// TFLite fused activation codes.
enum FusedActivationCode : int { kNoActivation = 0, kFusedRelu = 1, kFusedReluN1To1 = 2, kFusedRelu6 = 3 };

struct OperatorRow {
    OperatorKind kind;
    char const* tfliteName;
    int32_t tfliteCode;
    uint8_t tfliteOptions;   // BuiltinOptions tag of its options table; 0: it has none
    char const* layerType;   // the network-model layer it becomes, "" when it has none of its own
    bool fusesActivation;    // its options carry a fused activation
    CapabilityCell quantised;
    CapabilityCell fixedPoint;
    char const* notes;
};

std::vector<OperatorRow> const& operatorTable();
OperatorRow const& operatorRow(OperatorKind kind);
// nullptr for an opcode no row maps.
OperatorRow const* findTfliteOperator(int32_t code);

// One operator as it stands in a model.
struct OperatorInstance {
    OperatorKind kind = OperatorKind::Convolution;
    Path path = Path::Quantised;
    int fusedActivation = kNoActivation;
    // The output's quantised range is exactly the fused clamp's: zero point
    // 0, and for RELU6 round(6 / scale) >= 255.
    bool outputRangeIsClamp = false;
    uint32_t soc = 0;
};

struct Capability {
    Placement placement;
    std::string reason;  // for Refused: why
};

// Can the NPU compute this operator exactly here? Unknown combinations are
// answered Refused, never Npu.
Capability capability(OperatorInstance const& op);

// The TFLite table of docs/capabilities.md.
std::string capabilityTableMarkdown();
// The document with the text between its table markers replaced by
// capabilityTableMarkdown(); throws std::runtime_error when a marker is missing.
std::string withCapabilityTable(std::string const& document);

} // namespace importcore
} // namespace QELM
