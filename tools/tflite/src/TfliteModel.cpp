/*
 * Reads a TensorFlow Lite flatbuffer into plain Raw* structures and checks each offset before it
 * is followed. FlatReader wraps a flatbuffers verifier, and every table, string and vector access
 * goes through it, so a bad offset throws an ImportError that names the object and field.
 * readModel starts at root() and collects operator codes, buffers and the first subgraph's
 * tensors, inputs, outputs and operators. The name and size helpers turn raw opcode and tensor
 * type values into text and element widths for messages and later checks.
 */
#include "TfliteModel.h"

#include <cstring>

#include "TfliteImporter.h"

namespace QELM {
namespace tflite {
namespace detail {

namespace {

using flatbuffers::Table;

// The verifier asserts on buffers of 2 GB and more; refuse them first.
std::size_t checkedSize(std::size_t size)
{
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE)
        throw ImportError("file of " + std::to_string(size) + " bytes is too large for a flatbuffer");
    return size;
}

// Builtin operator names by value, as the schema spells them.
char const* const kOpcodeNames[] = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE",
    "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION",
    "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D",
    "MUL", "RELU", "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX",
    "SPACE_TO_DEPTH", "SVDF", "TANH", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM",
    "EMBEDDING_LOOKUP_SPARSE", "PAD", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND",
    "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP", "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE",
    "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS", "NEG",
    "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE", "SIN", "TRANSPOSE_CONV",
    "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG", "SUM", "SQRT", "RSQRT",
    "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR",
    "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY",
    "SQUARE", "ZEROS_LIKE", "FILL", "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU",
    "SQUARED_DIFFERENCE", "MIRROR_PAD", "ABS", "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N",
    "GATHER_ND", "COS", "WHERE", "RANK", "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE",
    "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH", "IF", "WHILE", "NON_MAX_SUPPRESSION_V4",
    "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM", "BATCH_MATMUL",
};

// Tensor type names, indexed by the type value stored in the file.
char const* const kTypeNames[] = {
    "FLOAT32", "FLOAT16", "INT32", "UINT8", "INT64", "STRING", "BOOL", "INT16", "COMPLEX64", "INT8",
    "FLOAT64", "COMPLEX128", "UINT64", "RESOURCE", "VARIANT", "UINT32", "UINT16", "INT4",
};

} // namespace

std::string opcodeName(int32_t opcode)
{
    // Out-of-range values still produce readable text. For example, 0 gives "ADD" and 200 gives
    // "opcode 200".
    constexpr int32_t count = static_cast<int32_t>(sizeof(kOpcodeNames) / sizeof(kOpcodeNames[0]));
    if (opcode >= 0 && opcode < count)
        return kOpcodeNames[opcode];
    return "opcode " + std::to_string(opcode);
}

char const* tensorTypeName(int8_t type)
{
    constexpr int count = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));
    // A negative int8 such as -1 fails the first test and gives "unknown type".
    return type >= 0 && type < count ? kTypeNames[type] : "unknown type";
}

std::size_t tensorTypeSize(int8_t type)
{
    // Returns the bytes per element. Any type not listed here, such as strings, yields 0, so
    // callers must treat 0 as having no fixed width.
    switch (type) {
    case kBool:
    case kUInt8:
    case kInt8:
        return 1;
    case kFloat16:
    case kInt16:
    case 16:  // UINT16
        return 2;
    case kFloat32:
    case kInt32:
    case 15:  // UINT32
        return 4;
    case kInt64:
    case kFloat64:
    case kComplex64:
    case 12:  // UINT64
        return 8;
    case 11:  // COMPLEX128
        return 16;
    default:
        return 0;
    }
}

// checkedSize runs in the initializer, so an oversized buffer throws before the verifier is ever
// built over it.
FlatReader::FlatReader(uint8_t const* data, std::size_t size)
    : _data(data), _size(size), _verifier(data, checkedSize(size))
{
}

Table const* FlatReader::root()
{
    // The check needs at least 8 bytes: the 4-byte root offset, then the 4-byte file identifier
    // that flatbuffers places right after it.
    if (_size < 8 || std::memcmp(_data + 4, "TFL3", 4) != 0)
        throw ImportError("not a TensorFlow Lite file (identifier \"TFL3\" missing)");
    return tableAt(0, Where{"model", -1}, "root");
}

// Always throws. Where{"tensor", 3} with field "name" gives "tensor 3: field 'name' fails…", and
// an index of -1 drops the number, as in "model: field 'root' …".
void FlatReader::fail(Where w, char const* field) const
{
    std::string text = w.object;
    if (w.index >= 0)
        text += " " + std::to_string(w.index);
    throw ImportError(text + ": field '" + field + "' fails flatbuffer verification (truncated or corrupted file)");
}

// The offset stored at `offsetPos` must lead to a table inside the buffer;
// checked before the pointer is formed.
Table const* FlatReader::tableAt(std::size_t offsetPos, Where w, char const* field)
{
    // The verifier returns 0 when the offset itself or its target falls outside the buffer.
    auto const o = _verifier.VerifyOffset(offsetPos);
    if (o == 0)
        fail(w, field);
    // Flatbuffer offsets count from their own position, so the target is offsetPos plus the stored
    // value.
    auto const* t = reinterpret_cast<Table const*>(_data + offsetPos + o);
    if (!t->VerifyTableStart(_verifier))
        fail(w, field);
    // VerifyTableStart raises the verifier's nesting depth. Closing it at once keeps the depth
    // balanced, because tables here are checked one at a time rather than recursively.
    _verifier.EndTable();
    return t;
}

Table const* FlatReader::element(flatbuffers::Vector<flatbuffers::uoffset_t> const* v, uint32_t i, Where w)
{
    // Turns element i into its byte position in the buffer, for example the vector data start plus
    // 4·i, so tableAt can resolve that element's own relative offset.
    auto const pos = static_cast<std::size_t>(v->Data() - _data) + sizeof(flatbuffers::uoffset_t) * i;
    return tableAt(pos, w, "table");
}

Table const* FlatReader::table(Table const* t, int slot, Where w, char const* field)
{
    auto const fieldOffset = t->GetOptionalFieldOffset(voffset(slot));
    // A field offset of 0 means the field is absent, so optional sub-tables come back as nullptr
    // rather than an error.
    if (fieldOffset == 0)
        return nullptr;
    auto const pos = static_cast<std::size_t>(reinterpret_cast<uint8_t const*>(t) - _data) + fieldOffset;
    return tableAt(pos, w, field);
}

std::string FlatReader::string(Table const* t, int slot, Where w, char const* field)
{
    auto const vt = voffset(slot);
    if (!t->VerifyOffset(_verifier, vt))
        fail(w, field);
    auto const* s = t->GetPointer<flatbuffers::String const*>(vt);
    if (!_verifier.VerifyString(s))
        fail(w, field);
    // An absent string passes verification as null and is returned as an empty std::string.
    // Present strings are copied with their stored length.
    return s ? std::string(s->c_str(), s->size()) : std::string();
}

namespace {

void readQuantization(FlatReader& r, Table const* q, RawTensor& tensor, int64_t index)
{
    FlatReader::Where const w{"quantization of tensor", index};
    // Absent scale or zero-point vectors leave the tensor's lists empty.
    if (auto const* scales = r.vector<float>(q, 2, w, "scale")) {
        tensor.scales.reserve(scales->size());
        for (uint32_t i = 0; i < scales->size(); ++i)
            tensor.scales.push_back(scales->Get(i));
    }
    if (auto const* zps = r.vector<int64_t>(q, 3, w, "zero_point")) {
        tensor.zeroPoints.reserve(zps->size());
        for (uint32_t i = 0; i < zps->size(); ++i)
            tensor.zeroPoints.push_back(readInt64(zps, i));
    }
    // Records zero points that come with no scale at all, so later stages can notice them.
    tensor.zeroPointsWithoutScales = tensor.scales.empty() && !tensor.zeroPoints.empty();
    // Either a nonzero details type or a present slot 5 marks the quantization as custom.
    tensor.customQuantization = r.scalar<uint8_t>(q, 4, 0, w, "details_type") != 0 || r.present(q, 5);
    tensor.quantizedDimension = r.scalar<int32_t>(q, 6, 0, w, "quantized_dimension");
}

RawTensor readTensor(FlatReader& r, Table const* t, int64_t index)
{
    FlatReader::Where const w{"tensor", index};
    RawTensor tensor;
    if (auto const* shape = r.vector<int32_t>(t, 0, w, "shape")) {
        tensor.shape.reserve(shape->size());
        for (uint32_t i = 0; i < shape->size(); ++i)
            tensor.shape.push_back(shape->Get(i));
    }
    // Absent fields fall back to the defaults given here: type FLOAT32 and buffer 0.
    tensor.type = r.scalar<int8_t>(t, 1, kFloat32, w, "type");
    tensor.buffer = r.scalar<uint32_t>(t, 2, 0, w, "buffer");
    tensor.name = r.string(t, 3, w, "name");
    if (auto const* q = r.table(t, 4, w, "quantization"))
        readQuantization(r, q, tensor, index);
    tensor.isVariable = r.scalar<uint8_t>(t, 5, 0, w, "is_variable") != 0;
    // Only the presence of sparsity data is recorded; its contents are not read.
    tensor.sparse = r.present(t, 6);
    return tensor;
}

std::vector<int32_t> readIndices(FlatReader& r, Table const* t, int slot, FlatReader::Where w, char const* field)
{
    std::vector<int32_t> out;
    if (auto const* v = r.vector<int32_t>(t, slot, w, field)) {
        out.reserve(v->size());
        for (uint32_t i = 0; i < v->size(); ++i)
            out.push_back(v->Get(i));
    }
    return out;
}

RawOperator readOperator(FlatReader& r, Table const* t, int64_t index)
{
    FlatReader::Where const w{"operator", index};
    RawOperator op;
    op.opcodeIndex = r.scalar<uint32_t>(t, 0, 0, w, "opcode_index");
    op.inputs = readIndices(r, t, 1, w, "inputs");
    op.outputs = readIndices(r, t, 2, w, "outputs");
    op.optionsType = r.scalar<uint8_t>(t, 3, 0, w, "builtin_options_type");
    // The options table stays a pointer into the file bytes, so those bytes must outlive the
    // RawOperator. Its layout is chosen by optionsType and read later.
    op.options = r.table(t, 4, w, "builtin_options");
    // Only whether a second options block exists is recorded, either through a nonzero type or a
    // present slot 12.
    op.hasSecondOptions = r.scalar<uint8_t>(t, 11, 0, w, "builtin_options_2_type") != 0 || r.present(t, 12);
    return op;
}

} // namespace

RawModel readModel(FlatReader& r)
{
    Table const* model = r.root();
    FlatReader::Where const mw{"model", -1};
    RawModel m;

    if (auto const* codes = r.tableVector(model, 1, mw, "operator_codes")) {
        m.opcodes.reserve(codes->size());
        for (uint32_t i = 0; i < codes->size(); ++i) {
            FlatReader::Where const w{"operator code", i};
            Table const* c = r.element(codes, i, w);
            RawOpcode code;
            // Old writers fill only the one-byte field, new ones both; codes
            // from 127 up live only in the 32-bit field.
            int32_t const deprecated = r.scalar<int8_t>(c, 0, 0, w, "deprecated_builtin_code");
            int32_t const builtin = r.scalar<int32_t>(c, 3, 0, w, "builtin_code");
            // Taking the larger value covers both kinds of writer. With deprecated=3 and builtin=0
            // the result is 3; with deprecated=0 and builtin=150 it is 150.
            code.code = deprecated > builtin ? deprecated : builtin;
            // Negative codes exist in no schema; keep them so the operator is refused.
            if (deprecated < 0 || builtin < 0)
                code.code = deprecated < builtin ? deprecated : builtin;
            code.customCode = r.string(c, 1, w, "custom_code");
            m.opcodes.push_back(std::move(code));
        }
    }

    if (auto const* buffers = r.tableVector(model, 4, mw, "buffers")) {
        m.buffers.reserve(buffers->size());
        for (uint32_t i = 0; i < buffers->size(); ++i) {
            FlatReader::Where const w{"buffer", i};
            Table const* b = r.element(buffers, i, w);
            RawBuffer buffer;
            if (auto const* data = r.vector<uint8_t>(b, 0, w, "data")) {
                // The data pointer refers into the file bytes and is not copied, so RawBuffer
                // borrows from the buffer given to FlatReader.
                buffer.data = data->Data();
                buffer.size = data->size();
            }
            // Any offset above 1 marks the buffer as stored outside the flatbuffer, and an inline
            // data vector is still recorded alongside it.
            buffer.external = r.scalar<uint64_t>(b, 1, 0, w, "offset") > 1;
            m.buffers.push_back(buffer);
        }
    }

    auto const* subgraphs = r.tableVector(model, 2, mw, "subgraphs");
    m.subgraphCount = subgraphs ? subgraphs->size() : 0;
    // Without subgraphs the model carries only opcodes and buffers, with no tensors or operators.
    if (m.subgraphCount == 0)
        return m;

    // Only subgraph 0 is read. Any further subgraphs are counted in subgraphCount but not parsed.
    FlatReader::Where const sw{"subgraph", 0};
    Table const* sg = r.element(subgraphs, 0, sw);
    if (auto const* tensors = r.tableVector(sg, 0, sw, "tensors")) {
        m.tensors.reserve(tensors->size());
        for (uint32_t i = 0; i < tensors->size(); ++i)
            m.tensors.push_back(readTensor(r, r.element(tensors, i, FlatReader::Where{"tensor", i}), i));
    }
    m.inputs = readIndices(r, sg, 1, sw, "inputs");
    m.outputs = readIndices(r, sg, 2, sw, "outputs");
    if (auto const* ops = r.tableVector(sg, 3, sw, "operators")) {
        m.operators.reserve(ops->size());
        // Each operator keeps its file index i, which appears in error messages and is used for
        // opcodeIndex lookups later.
        for (uint32_t i = 0; i < ops->size(); ++i)
            m.operators.push_back(readOperator(r, r.element(ops, i, FlatReader::Where{"operator", i}), i));
    }
    return m;
}

} // namespace detail
} // namespace tflite
} // namespace QELM
