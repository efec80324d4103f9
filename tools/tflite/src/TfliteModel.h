// The parts of a .tflite flatbuffer the importer uses, read through the
// generic table API. Every field is verified before it is read, so a
// malformed file ends in an ImportError and never in a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace QELM {
namespace tflite {
namespace detail {

// TensorType values.
enum TensorType : int8_t {
    kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kUInt8 = 3, kInt64 = 4, kString = 5, kBool = 6,
    kInt16 = 7, kComplex64 = 8, kInt8 = 9, kFloat64 = 10,
};

// BuiltinOperator values the importer maps or names.
enum Opcode : int32_t {
    kAdd = 0, kAveragePool2D = 1, kConcatenation = 2, kConv2D = 3, kDepthwiseConv2D = 4,
    kFullyConnected = 9, kLogistic = 14, kMaxPool2D = 17, kMul = 18, kRelu = 19, kRelu6 = 21,
    kReshape = 22, kSoftmax = 25, kTanh = 28, kCustom = 32, kPad = 34, kSqueeze = 43,
    kMaximum = 55, kTransposeConv = 67,
    kDequantize = 6, kMean = 40, kSplit = 49, kSplitV = 102, kQuantize = 114,
};

// Name of a builtin opcode ("opcode 200" for numbers this build does not know).
std::string opcodeName(int32_t opcode);
char const* tensorTypeName(int8_t type);
// Bytes per element; 0 for types without a fixed element size.
std::size_t tensorTypeSize(int8_t type);

struct RawTensor {
    std::string name;
    std::vector<int32_t> shape;
    int8_t type = kFloat32;
    uint32_t buffer = 0;
    bool isVariable = false;
    bool sparse = false;
    // Quantisation; empty scales mean "not quantised".
    std::vector<float> scales;
    std::vector<int64_t> zeroPoints;
    int32_t quantizedDimension = 0;
    bool zeroPointsWithoutScales = false;
    bool customQuantization = false;
};

struct RawBuffer {
    uint8_t const* data = nullptr;
    std::size_t size = 0;
    bool external = false;  // data stored outside the flatbuffer
};

struct RawOpcode {
    int32_t code = 0;
    std::string customCode;
};

struct RawOperator {
    uint32_t opcodeIndex = 0;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    uint8_t optionsType = 0;
    flatbuffers::Table const* options = nullptr;  // table start verified; fields are not
    bool hasSecondOptions = false;
};

struct RawModel {
    std::vector<RawOpcode> opcodes;
    std::vector<RawBuffer> buffers;
    uint32_t subgraphCount = 0;
    // Subgraph 0.
    std::vector<RawTensor> tensors;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    std::vector<RawOperator> operators;
};

// Checked access to one flatbuffer. Every accessor verifies the field
// (and, for references, the referenced object) before reading it; a
// failure throws ImportError naming the object and field.
class FlatReader {
public:
    // `data` must be aligned to 8 bytes and stay alive while the reader is used.
    FlatReader(uint8_t const* data, std::size_t size);

    // Identifier check and verified root table.
    flatbuffers::Table const* root();

    // Names the object being read in a verification failure.
    struct Where {
        char const* object;
        int64_t index;  // -1: none
    };

    template <typename T>
    T scalar(flatbuffers::Table const* t, int slot, T def, Where w, char const* field)
    {
        auto const vt = voffset(slot);
        if (!t->VerifyField<T>(_verifier, vt, sizeof(T)))
            fail(w, field);
        return t->GetField<T>(vt, def);
    }

    // Vectors of scalars; null when absent.
    template <typename T>
    flatbuffers::Vector<T> const* vector(flatbuffers::Table const* t, int slot, Where w, char const* field)
    {
        auto const vt = voffset(slot);
        if (!t->VerifyOffset(_verifier, vt))
            fail(w, field);
        auto const* v = t->GetPointer<flatbuffers::Vector<T> const*>(vt);
        if (!_verifier.VerifyVector(v))
            fail(w, field);
        return v;
    }

    // Vector of tables, with each element checked by element().
    flatbuffers::Vector<flatbuffers::uoffset_t> const* tableVector(flatbuffers::Table const* t, int slot, Where w,
                                                                   char const* field)
    {
        return vector<flatbuffers::uoffset_t>(t, slot, w, field);
    }
    flatbuffers::Table const* element(flatbuffers::Vector<flatbuffers::uoffset_t> const* v, uint32_t i, Where w);

    // Sub-table; null when absent. Its own fields are verified when read.
    flatbuffers::Table const* table(flatbuffers::Table const* t, int slot, Where w, char const* field);

    // String; empty when absent.
    std::string string(flatbuffers::Table const* t, int slot, Where w, char const* field);

    bool present(flatbuffers::Table const* t, int slot) const { return t->CheckField(voffset(slot)); }

    static flatbuffers::voffset_t voffset(int slot) { return static_cast<flatbuffers::voffset_t>(4 + 2 * slot); }

private:
    [[noreturn]] void fail(Where w, char const* field) const;
    flatbuffers::Table const* tableAt(std::size_t offsetPos, Where w, char const* field);

    uint8_t const* _data;
    std::size_t _size;
    flatbuffers::Verifier _verifier;
};

// Reads operator codes, buffers and subgraph 0. Throws ImportError on a
// structural fault; semantic checks are left to the importer.
RawModel readModel(FlatReader& reader);

// Zero points are int64 and may sit at 4-byte alignment inside the vector.
inline int64_t readInt64(flatbuffers::Vector<int64_t> const* v, uint32_t i)
{
    int64_t value;
    std::memcpy(&value, v->Data() + sizeof(int64_t) * i, sizeof(value));
    return flatbuffers::EndianScalar(value);
}

} // namespace detail
} // namespace tflite
} // namespace QELM
