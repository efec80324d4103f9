/*
 * Holds one row per operator: its TFLite name, opcode and options tag, the layer it becomes,
 * whether it fuses an activation, and a capability cell for each path. Rows must follow
 * OperatorKind order, because operatorRow indexes by kind. operatorTable checks that order on
 * first use and throws when it is broken. capability() first consults the row's cell for the
 * instance's path, then judges any fused activation by operator, path, SoC and output range. The
 * same rows also print the docs' markdown table.
 */
#include "OperatorTable.h"

#include <sstream>
#include <stdexcept>

namespace QELM {
namespace importcore {

namespace {

// These one-letter aliases keep the capability cells of the rows short.
constexpr Placement N = Placement::Npu;
constexpr Placement H = Placement::Host;
constexpr Placement R = Placement::Refused;
using K = OperatorKind;

// One row per operator, in OperatorKind order.
std::vector<OperatorRow> const kRows = {
    {K::Convolution, "CONV_2D", 3, 1, "Convolution", true,
     {N, "executed, int8 per-channel too (1, 2, 3, 4)"}, {N, "compiled; a fused RELU executed on SOC1–3 (14)"},
     "a fused RELU compiles on SOC1–3, and anywhere the output range is the clamp (zero point 0; RELU6 also "
     "round(6/scale) ≥ 255); other fused clamps and activations are refused; on the fixed-point path a fused RELU "
     "compiles on SOC1–3 only, every other fused code is refused on every operator (14); per-channel weight scales "
     "give "
     "per-channel slopes (a constant channel whose multiplier is below 2^−33 folds into its bias, any other such "
     "channel is refused)"},
    {K::DepthwiseConvolution, "DEPTHWISE_CONV_2D", 4, 2, "Convolution", true,
     {N, "executed, int8 per-channel too (1, 2, 3, 4)"}, {N, "compiled; a fused RELU executed on SOC1–3 (14)"},
     "depth multiplier 1 only (the importer refuses others); per-channel scales on axis 3; fused activations as "
     "CONV_2D"},
    {K::TransposedConvolution, "TRANSPOSE_CONV", 67, 49, "Deconvolution", false,
     {R, "refused: no kernel"}, {N, "compiled"},
     "the quantised fillers attach no kernel; the record has no zero points"},
    {K::FullyConnected, "FULLY_CONNECTED", 9, 8, "InnerProduct", true,
     {N, "executed, int8 per-channel too (1, 5, 6)"}, {N, "compiled; a fused RELU executed (14)"},
     "compiled as a convolution over the whole input; the FC record carries no slope and no zero points; a fused "
     "RELU as CONV_2D on the quantised path, on every SoC on the fixed-point path"},
    {K::MaxPool, "MAX_POOL_2D", 17, 5, "Pooling", true,
     {N, "executed, int8 too (1, 2, 7, 13)"}, {N, "compiled"},
     "a fused activation compiles only where the output range is the clamp; input and output must share their "
     "quantisation"},
    {K::AveragePool, "AVERAGE_POOL_2D", 1, 5, "Pooling", true,
     {N, "executed, with padding too, int8 too (1, 2, 7, 13)"}, {N, "compiled"},
     "averages the positions inside the image (pool type 3); fused activations as MAX_POOL_2D"},
    {K::Concatenation, "CONCATENATION", 2, 10, "Concat", true,
     {N, "executed, inputs of other scales and zero points too, int8 too (1, 8, 13)"}, {N, "compiled"},
     "inputs are brought to the concatenation's quantisation; channel axis only; a blob read twice is refused"},
    {K::Add, "ADD", 0, 11, "Eltwise", true,
     {N, "executed, int8 too (1, 5, 6, 13)"}, {N, "compiled"},
     "new rescale fields on the eltwise record; a fused RELU or RELU6 clamps to any output range on the quantised "
     "path and is refused on the fixed-point path (14)"},
    {K::Multiply, "MUL", 18, 21, "Eltwise", true,
     {R, "refused: no quantised form"}, {N, "compiled"}, ""},
    {K::Maximum, "MAXIMUM", 55, 39, "Eltwise", false,
     {R, "refused: no quantised form"}, {N, "compiled"}, ""},
    {K::Reshape, "RESHAPE", 22, 17, "Reshape", false,
     {N, "executed where it keeps the order in both layouts (2, 3)"}, {N, "compiled"},
     "a reshape that moves values between channels and pixels is refused"},
    {K::Squeeze, "SQUEEZE", 43, 30, "Reshape", false,
     {N, "compiled"}, {N, "compiled"}, "a reshape, refused like RESHAPE where it moves values"},
    {K::Softmax, "SOFTMAX", 25, 9, "Softmax", false,
     {H, "compiled (left to the host)"}, {H, "compiled (left to the host)"},
     "the graph ends at the layer before it"},
    {K::Relu, "RELU", 19, 0, "ReLU", false,
     {N, "executed (7)"}, {N, "compiled"},
     "an identity convolution carrying the zero points and the rescale"},
    {K::Relu6, "RELU6", 21, 0, "ReLU6", false,
     {N, "executed (7)"}, {R, "refused: no fractional lengths"},
     "as RELU, only where its upper clamp is the saturation"},
    {K::Logistic, "LOGISTIC", 14, 0, "Sigmoid", false,
     {R, "refused: no table"}, {R, "refused: no fractional lengths"}, ""},
    {K::Tanh, "TANH", 28, 0, "TanH", false,
     {R, "refused: no table"}, {R, "refused: no fractional lengths"}, ""},
    {K::Pad, "PAD", 34, 22, "AsymmetricPad", false,
     {N, "executed, int8 too (9, 13)"}, {N, "compiled"},
     "a padding pool (type 4) padding with the input zero point; on the fixed-point path a PAD read only by a "
     "convolution merges into that convolution's padding"},
    {K::Split, "SPLIT", 49, 35, "Convolution", false,
     {N, "executed, exact (10), int8 too (13)"}, {N, "compiled"},
     "channel axis of a 4-D tensor only, equal parts keeping the input's quantisation; one copying 1×1 "
     "convolution per part something reads (below); SPLIT_V is refused as an unsupported operator"},
    {K::Mean, "MEAN", 40, 27, "Pooling", false,
     {N, "executed (11), int8 too (13)"}, {N, "compiled"},
     "over height and width of a 4-D tensor only, keep_dims true or false: a global average pool, then a "
     "requantising depthwise 1×1 convolution where the output's scale or zero point differs, then a reshape to "
     "[1, C] without keep_dims; an 8×8 window is pooled as 2×2 then 4×4, within a step of the one-step average"},
    {K::Quantize, "QUANTIZE", 114, 89, "", false,
     {N, "executed (12, 13)"}, {R, "refused"},
     "between equal quantisations (also uint8 zero point z ↔ int8 z − 128, same scale): removed, its output is its "
     "input; between other 8-bit quantisations of a 4-D tensor: a requantising depthwise 1×1 convolution; from a "
     "float graph input that only QUANTIZE operators read: left to the host (below); elsewhere refused naming the "
     "operator"},
    {K::Dequantize, "DEQUANTIZE", 6, 38, "", false,
     {H, "compiled (left to the host, 12, 13)"}, {R, "refused"},
     "only into a float graph output that nothing reads, from a tensor nothing else reads (a softmax's output "
     "too); elsewhere refused naming the operator"},
};

// Checks both the count and each row's position, which is exactly what operatorRow's direct
// indexing relies on.
bool rowsFollowTheKinds()
{
    if (kRows.size() != kOperatorKinds)
        return false;
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<std::size_t>(kRows[i].kind) != i)
            return false;
    return true;
}

// Codes 0 to 5 have names, for example 3 gives "RELU6". Any other code, negative ones included,
// yields a phrase that reads as "fused activation of an unknown code".
char const* activationName(int code)
{
    static char const* const names[] = {"NONE", "RELU", "RELU_N1_TO_1", "RELU6", "TANH", "SIGN_BIT"};
    return code >= 0 && code <= 5 ? names[code] : "of an unknown code";
}

// A fused clamp. Quantised: the convolutions (a fully connected layer is one)
// apply a RELU on SOC1-3, an ADD clamps to any range, and elsewhere the clamp
// is exact only where it is the output's range. Fixed-point: a RELU on a
// fully connected layer, or on a convolution on SOC1-3.
Capability fusedActivationCapability(OperatorInstance const& op, OperatorRow const& row)
{
    std::string const name = activationName(op.fusedActivation);
    // Only RELU and RELU6 get past this point; every other fused code is refused on every operator
    // and path.
    if (op.fusedActivation != kFusedRelu && op.fusedActivation != kFusedRelu6)
        return {R, std::string("fused activation ") + name + " is not supported by the NPU"};
    // A fully connected layer counts as weighted but not as a convolution, so the SoC rules below
    // treat it differently.
    bool const convolution = op.kind == K::Convolution || op.kind == K::DepthwiseConvolution;
    bool const weighted = convolution || op.kind == K::FullyConnected;
    bool const pool = op.kind == K::MaxPool || op.kind == K::AveragePool;
    bool const relu = op.fusedActivation == kFusedRelu;
    // On the fixed-point path, RELU passes on a fully connected layer on any SoC, and on a
    // convolution only from SOC1. RELU6 never passes, and outputRangeIsClamp plays no part.
    if (op.path == Path::FixedPoint) {
        if (relu && (op.kind == K::FullyConnected || (convolution && op.soc >= 1)))
            return {N, ""};
        return {R, "a fused " + name + " on " + row.tfliteName + " has no fixed-point form" +
                       (relu && convolution ? " on SOC0" : "")};
    }
    // A quantised ADD takes RELU or RELU6 whatever the SoC or the output range.
    if (op.kind == K::Add)
        return {N, ""};
    if (weighted && relu && op.soc >= 1)
        return {N, ""};
    // A fully connected layer is not in this test. A quantised FULLY_CONNECTED with RELU6 is
    // therefore refused here even when its output range is the clamp.
    if (op.outputRangeIsClamp && (convolution || pool))
        return {N, ""};
    // The " on SOC0" suffix appears only for a RELU on a weighted operator, and reaching this line
    // with one means soc is 0.
    if (weighted || pool)
        return {R, "a fused " + name + " whose clamp is not the output's range" +
                       (weighted && relu ? " on SOC0" : "")};
    // Remaining kinds that fuse activations end here. A quantised CONCATENATION with a fused RELU,
    // for example, is refused as not known to be exact.
    return {R, std::string("a fused ") + name + " on " + row.tfliteName + " is not known to be exact"};
}

// Only the text is printed; the placement is not shown in the markdown table.
std::string markdownCell(CapabilityCell const& cell) { return cell.text; }

} // namespace

std::vector<OperatorRow> const& operatorTable()
{
    // The check runs once, on the first call. When it fails, every call throws, not just the first
    // one.
    static bool const ordered = rowsFollowTheKinds();
    if (!ordered)
        throw std::logic_error("the operator table's rows do not follow OperatorKind");
    return kRows;
}

// Indexing by kind is valid only because operatorTable has confirmed the order.
OperatorRow const& operatorRow(OperatorKind kind) { return operatorTable()[static_cast<std::size_t>(kind)]; }

// Scans the rows in order and returns the first row with this opcode.
OperatorRow const* findTfliteOperator(int32_t code)
{
    for (auto const& row : operatorTable())
        if (row.tfliteCode == code)
            return &row;
    return nullptr;
}

// A refused cell for the path wins before any fused-activation test. A quantised MUL with a fused
// RELU is refused with "refused: no quantised form". SOFTMAX without an activation gives Host with
// an empty reason.
Capability capability(OperatorInstance const& op)
{
    OperatorRow const& row = operatorRow(op.kind);
    CapabilityCell const& cell = op.path == Path::Quantised ? row.quantised : row.fixedPoint;
    if (cell.placement == R)
        return {R, cell.text};
    if (op.fusedActivation != kNoActivation) {
        // For example, RESHAPE with any fused code is refused as "RESHAPE carries no fused
        // activation".
        if (!row.fusesActivation)
            return {R, std::string(row.tfliteName) + " carries no fused activation"};
        return fusedActivationCapability(op, row);
    }
    return {cell.placement, ""};
}

// Writes one line per row in OperatorKind order. Empty notes render as a one-space cell rather
// than a doubled blank.
std::string capabilityTableMarkdown()
{
    std::ostringstream md;
    md << "| operator | quantised | fixed-point | notes |\n|---|---|---|---|\n";
    for (auto const& row : operatorTable())
        md << "| " << row.tfliteName << " | " << markdownCell(row.quantised) << " | " << markdownCell(row.fixedPoint)
           << " |" << (*row.notes ? " " : "") << row.notes << " |\n";
    return md.str();
}

std::string withCapabilityTable(std::string const& document)
{
    static std::string const begin = "<!-- generated from the operator table: begin -->\n";
    static std::string const end = "<!-- generated from the operator table: end -->";
    std::size_t const b = document.find(begin);
    // The end marker is searched only after the begin marker, so an end marker placed before it
    // does not count. When the begin marker is missing, e is npos too.
    std::size_t const e = b == std::string::npos ? b : document.find(end, b);
    if (e == std::string::npos)
        throw std::runtime_error("the document lacks the lines \"" + begin.substr(0, begin.size() - 1) + "\" and \"" +
                                 end + "\"");
    // Keeps everything up to and including the begin line and everything from the end marker on,
    // and replaces only the text between them. Running it again on its own output gives the same
    // document.
    return document.substr(0, b + begin.size()) + capabilityTableMarkdown() + document.substr(e);
}

} // namespace importcore
} // namespace QELM
