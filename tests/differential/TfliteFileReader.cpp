/*
 * Decodes a TFLite flatbuffer into a tflw::Model by reading tables through vtable slot numbers
 * rather than generated accessors. Reader wraps one flatbuffers::Verifier and checks each table,
 * vector, offset and scalar just before it is read, throwing std::runtime_error on the first bad
 * one, so only the parts actually visited are verified. readModelFile copies the file into aligned
 * storage and checks the root. It then maps operator-code indices to opcodes and reads the single
 * subgraph's tensors with their buffer contents and quantisation. Last come its operators, with
 * the options listed in optionSlots, and its input and output indices.
 */
#include "TfliteFileReader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>

namespace tfref {

namespace {

using flatbuffers::Table;
using flatbuffers::Vector;

// Vtable byte offset of a field: the vtable opens with two 16-bit sizes, so slot 0 is at 4 and
// slot 3 at 10.
flatbuffers::voffset_t vt(int slot) { return static_cast<flatbuffers::voffset_t>(4 + 2 * slot); }

// Verifies each object before it is read.
class Reader {
public:
    // The verifier is bounded by the given size, not by any padding after it.
    Reader(uint8_t const* data, std::size_t size) : _data(data), _v(data, size) {}

    Table const* root()
    {
        // Requires the TFL3 file identifier and a root offset that lies inside the buffer.
        if (!flatbuffers::BufferHasIdentifier(_data, "TFL3") || !_v.VerifyOffset(0))
            fail("root");
        return started(flatbuffers::GetRoot<Table>(_data));
    }

    template <typename T>
    T scalar(Table const* t, int slot, T def)
    {
        // VerifyField checks the field's bounds and alignment; an absent field passes and GetField
        // returns def.
        if (!t->VerifyField<T>(_v, vt(slot), sizeof(T)))
            fail("scalar field");
        return t->GetField<T>(vt(slot), def);
    }

    template <typename T>
    Vector<T> const* vector(Table const* t, int slot)
    {
        // An absent vector passes both checks and comes back as nullptr, which callers test.
        if (!t->VerifyOffset(_v, vt(slot)))
            fail("vector field");
        auto const* p = t->GetPointer<Vector<T> const*>(vt(slot));
        if (!_v.VerifyVector(p))
            fail("vector");
        return p;
    }

    Table const* table(Table const* t, int slot)
    {
        if (!t->VerifyOffset(_v, vt(slot)))
            fail("table field");
        return started(t->GetPointer<Table const*>(vt(slot)));
    }

    // Follows the i-th offset of a vector of tables; i must be below v->size().
    Table const* element(Vector<flatbuffers::uoffset_t> const* v, uint32_t i)
    {
        auto const* pos = reinterpret_cast<uint8_t const*>(v->Data()) + sizeof(flatbuffers::uoffset_t) * i;
        // Checks that the stored offset is aligned and points inside the buffer before adding it
        // to its own position.
        if (!_v.VerifyOffset(static_cast<std::size_t>(pos - _data)))
            fail("vector element");
        return started(reinterpret_cast<Table const*>(pos + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(pos)));
    }

    template <typename T>
    std::vector<T> values(Table const* t, int slot)
    {
        std::vector<T> out;
        // An absent vector yields an empty result.
        if (auto const* v = vector<T>(t, slot)) {
            out.resize(v->size());
            if (!out.empty())
                std::memcpy(out.data(), v->Data(), out.size() * sizeof(T));
        }
        return out;
    }

private:
    [[noreturn]] static void fail(char const* what) { throw std::runtime_error(std::string("malformed ") + what); }

    Table const* started(Table const* t)
    {
        if (t == nullptr)
            return nullptr;
        // Checks the table's vtable; EndTable straight after undoes the depth VerifyTableStart
        // added, so depth does not grow with every table visited.
        if (!t->VerifyTableStart(_v))
            fail("table");
        _v.EndTable();  // fields are verified one by one as they are read
        return t;
    }

    uint8_t const* _data;
    flatbuffers::Verifier _v;
};

// (slot, width) of the options the reference reads, by opcode.
std::vector<std::pair<int, tflw::Field::Kind>> optionSlots(int32_t opcode)
{
    using K = tflw::Field::Kind;
    // Slots follow each options table's field order in the schema. The width must match the stored
    // type, as scalar<T> verifies sizeof(T) bytes. Opcodes not listed give no option fields,
    // leaving option() to return its defaults.
    switch (opcode) {
    case 3:  // CONV_2D
        return {{0, K::I8}, {1, K::I32}, {2, K::I32}, {3, K::I8}, {4, K::I32}, {5, K::I32}};
    case 4:  // DEPTHWISE_CONV_2D
        return {{0, K::I8}, {1, K::I32}, {2, K::I32}, {3, K::I32}, {4, K::I8}, {5, K::I32}, {6, K::I32}};
    case 2:  // CONCATENATION
        return {{0, K::I32}, {1, K::I8}};
    case 1:   // AVERAGE_POOL_2D
    case 17:  // MAX_POOL_2D
        return {{0, K::I8}, {1, K::I32}, {2, K::I32}, {3, K::I32}, {4, K::I32}, {5, K::I8}};
    default:
        return {};
    }
}

} // namespace

tflw::Model readModelFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<char> const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // int64 zero points need 8-byte alignment.
    std::vector<uint64_t> aligned((file.size() + 7) / 8);
    // Rounded up to whole 8-byte words: a 13-byte file fills two words, the last three bytes zero.
    std::memcpy(aligned.data(), file.data(), file.size());
    auto const* data = reinterpret_cast<uint8_t const*>(aligned.data());
    // Given the file's own size, so the zero tail stays outside what is verified.
    Reader r(data, file.size());

    Table const* root = r.root();
    // Model slots: 1 operator_codes, 2 subgraphs, 4 buffers.
    auto const* codes = r.vector<flatbuffers::uoffset_t>(root, 1);
    auto const* subgraphs = r.vector<flatbuffers::uoffset_t>(root, 2);
    auto const* buffers = r.vector<flatbuffers::uoffset_t>(root, 4);
    if (!codes || !subgraphs || subgraphs->size() != 1 || !buffers)
        throw std::runtime_error(path + ": expected operator codes, buffers and one subgraph");

    std::vector<int32_t> opcodes;
    for (uint32_t i = 0; i < codes->size(); ++i) {
        Table const* c = r.element(codes, i);
        // Slot 0 is the int8 deprecated_builtin_code, slot 3 the int32 builtin_code; taking the
        // larger handles files that fill only one. CONV_2D stored as 3 with no slot 3 gives max(3,
        // 0) = 3.
        opcodes.push_back(std::max<int32_t>(r.scalar<int8_t>(c, 0, 0), r.scalar<int32_t>(c, 3, 0)));
    }

    tflw::Model m;
    Table const* g = r.element(subgraphs, 0);
    // Subgraph slots: 0 tensors, 1 inputs, 2 outputs, 3 operators.
    auto const* tensors = r.vector<flatbuffers::uoffset_t>(g, 0);
    auto const* ops = r.vector<flatbuffers::uoffset_t>(g, 3);
    if (!tensors || !ops)
        throw std::runtime_error(path + ": subgraph without tensors or operators");
    for (uint32_t i = 0; i < tensors->size(); ++i) {
        Table const* t = r.element(tensors, i);
        tflw::Tensor tensor;
        // Tensor slots: 0 shape, 1 type, 2 buffer index, 3 name, 4 quantization.
        tensor.shape = r.values<int32_t>(t, 0);
        tensor.type = r.scalar<int8_t>(t, 1, 0);
        uint32_t const buffer = r.scalar<uint32_t>(t, 2, 0);
        std::vector<uint8_t> const name = r.values<uint8_t>(t, 3);  // a string is a byte vector
        tensor.name.assign(name.begin(), name.end());
        if (Table const* q = r.table(t, 4)) {
            // Quantization slots 2 and 3 hold the scale and zero_point vectors.
            tensor.quant.scale = r.values<float>(q, 2);
            tensor.quant.zeroPoint = r.values<int64_t>(q, 3);
            // A quantization table without scales leaves the tensor unquantised.
            tensor.quantised = !tensor.quant.scale.empty();
        }
        if (buffer >= buffers->size())
            throw std::runtime_error(path + ": tensor " + tensor.name + " names a missing buffer");
        // The buffer's data vector becomes the tensor's bytes; a buffer without data gives an
        // empty vector.
        tensor.data = r.values<uint8_t>(r.element(buffers, buffer), 0);
        m.add(std::move(tensor));
    }
    for (uint32_t i = 0; i < ops->size(); ++i) {
        Table const* o = r.element(ops, i);
        tflw::Operator op;
        // Slot 0 indexes the operator codes decoded above; at() throws std::out_of_range for an
        // index past them.
        op.opcode = opcodes.at(r.scalar<uint32_t>(o, 0, 0));
        op.inputs = r.values<int32_t>(o, 1);
        op.outputs = r.values<int32_t>(o, 2);
        op.optionsType = r.scalar<uint8_t>(o, 3, 0);
        if (Table const* opt = r.table(o, 4)) {
            for (auto const& [slot, kind] : optionSlots(op.opcode)) {
                // Only stored fields are copied, so absent ones keep the defaults option()
                // supplies.
                if (!opt->CheckField(vt(slot)))
                    continue;
                // Read at the width optionSlots gives, then widened to int64.
                int64_t const v = kind == tflw::Field::I8 ? r.scalar<int8_t>(opt, slot, 0) : r.scalar<int32_t>(opt, slot, 0);
                op.options.push_back(tflw::Field{kind, slot, v, 0});
            }
        }
        m.operators.push_back(std::move(op));
    }
    m.inputs = r.values<int32_t>(g, 1);
    m.outputs = r.values<int32_t>(g, 2);
    return m;
}

} // namespace tfref
