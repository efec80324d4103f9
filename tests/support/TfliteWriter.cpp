/*
 * Turns a Model into TFLite flatbuffer bytes, and supplies helpers that build the Tensor values
 * tests put into it. write builds from the inside out, as flatbuffers requires. It writes the
 * buffer tables first (an empty buffer 0, then one for each tensor that has data), then the
 * tensors, then the operators with their shared opcode indices, then the subgraphs, the opcode
 * table and last the model root. Each child vector, string and table is finished before its
 * parent's StartTable, and vt() places fields at the TFLite schema's slot numbers. The helpers set
 * names, shapes, types, quantisation and constant bytes, and write stores them exactly as given.
 */
#include "TfliteWriter.h"

#include <cstring>
#include <map>
#include <utility>

#include <flatbuffers/flatbuffers.h>

namespace tflw {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Table;
using flatbuffers::uoffset_t;

// Converts a schema slot number to its vtable offset. The vtable opens with two 16-bit entries
// (its own size and the table's size), so slot n sits at 4 + 2n bytes; for example, slot 3 is at
// 10.
flatbuffers::voffset_t vt(int slot) { return static_cast<flatbuffers::voffset_t>(4 + 2 * slot); }

// Bytes per element of a constant: one for UINT8 and INT8, and four for every other type, which
// covers FLOAT32 and INT32.
std::size_t elementSize(int8_t type)
{
    switch (type) {
    case UINT8:
    case INT8:
        return 1;
    default:
        return 4;
    }
}

// Wraps the offset returned by EndTable as a typed table offset, so it can go into vectors and
// AddOffset calls.
Offset<Table> table(uoffset_t end) { return Offset<Table>(end); }

// Puts scale in slot 2, zero point in slot 3 and axis in slot 6. An axis of 0 equals the default
// and is left out of the table, and readers see the default 0 anyway.
Offset<Table> writeQuant(FlatBufferBuilder& b, Quant const& q)
{
    // Both vectors are created before StartTable because the flatbuffers builder does not allow
    // other objects to be built while a table is open.
    auto scale = b.CreateVector(q.scale);
    auto zp = b.CreateVector(q.zeroPoint);
    auto start = b.StartTable();
    b.AddOffset(vt(2), scale);
    b.AddOffset(vt(3), zp);
    b.AddElement<int32_t>(vt(6), q.axis, 0);
    return table(b.EndTable(start));
}

// Writes one field for each entry, at the width its kind names. Values equal to zero count as
// defaults and are omitted, so i32(1, 0) writes nothing and reads back as 0.
Offset<Table> writeOptions(FlatBufferBuilder& b, std::vector<Field> const& fields)
{
    auto start = b.StartTable();
    for (Field const& f : fields) {
        switch (f.kind) {
        case Field::I8:
            b.AddElement<int8_t>(vt(f.slot), static_cast<int8_t>(f.i), 0);
            break;
        case Field::I32:
            b.AddElement<int32_t>(vt(f.slot), static_cast<int32_t>(f.i), 0);
            break;
        case Field::F32:
            b.AddElement<float>(vt(f.slot), f.f, 0.0f);
            break;
        }
    }
    return table(b.EndTable(start));
}

} // namespace

std::vector<uint8_t> write(Model const& m)
{
    FlatBufferBuilder b(1024);

    // Buffers: 0 is the empty sentinel, then one per constant.
    std::vector<Offset<Table>> buffers;
    {
        // Buffer 0 is an empty table written first, and every tensor without data points to it.
        // Because the builder grows downwards, this first object ends up at the very end of the
        // output.
        auto start = b.StartTable();
        buffers.push_back(table(b.EndTable(start)));
    }
    // For each tensor, its index into buffers; the index stays 0 for tensors with no data.
    std::vector<uint32_t> bufferOf(m.tensors.size(), 0);
    for (std::size_t i = 0; i < m.tensors.size(); ++i) {
        Tensor const& t = m.tensors[i];
        if (t.data.empty())
            continue;
        // Aligns the constant bytes to 16, so the data can be read in place as any element type.
        b.ForceVectorAlignment(t.data.size(), 1, 16);
        auto data = b.CreateVector(t.data);
        auto start = b.StartTable();
        b.AddOffset(vt(0), data);
        // The index is taken before the push, so it is the position the new buffer takes.
        bufferOf[i] = static_cast<uint32_t>(buffers.size());
        buffers.push_back(table(b.EndTable(start)));
    }

    std::vector<Offset<Table>> tensors;
    for (std::size_t i = 0; i < m.tensors.size(); ++i) {
        Tensor const& t = m.tensors[i];
        auto shape = b.CreateVector(t.shape);
        auto name = b.CreateString(t.name);
        Offset<Table> quant;
        if (t.quantised)
            quant = writeQuant(b, t.quant);
        Offset<Table> sparsity;
        // A sparse tensor gets an empty sparsity table; only its presence is written.
        if (t.sparse) {
            auto start = b.StartTable();
            sparsity = table(b.EndTable(start));
        }
        auto start = b.StartTable();
        b.AddOffset(vt(0), shape);
        b.AddElement<int8_t>(vt(1), t.type, 0);
        // An explicit buffer index overrides the computed one and is written without a range
        // check, so a test can point a tensor at a buffer the file does not have.
        b.AddElement<uint32_t>(vt(2), t.buffer >= 0 ? static_cast<uint32_t>(t.buffer) : bufferOf[i], 0);
        b.AddOffset(vt(3), name);
        if (t.quantised)
            b.AddOffset(vt(4), quant);
        if (t.sparse)
            b.AddOffset(vt(6), sparsity);
        tensors.push_back(table(b.EndTable(start)));
    }

    // Opcode entries are shared. Each distinct (opcode, custom code) pair gets one index, in order
    // of first use: two CONV_2D operators followed by one SOFTMAX get 0, 0, 1.
    std::map<std::pair<int32_t, std::string>, uint32_t> codeIndex;
    std::vector<std::pair<int32_t, std::string>> codes;
    std::vector<Offset<Table>> operators;
    for (Operator const& op : m.operators) {
        auto key = std::make_pair(op.opcode, op.customCode);
        auto it = codeIndex.find(key);
        if (it == codeIndex.end()) {
            it = codeIndex.emplace(key, static_cast<uint32_t>(codes.size())).first;
            codes.push_back(key);
        }
        auto inputs = b.CreateVector(op.inputs);
        auto outputs = b.CreateVector(op.outputs);
        Offset<Table> options;
        // An options table is written when there is a tag or a field. With neither, the operator
        // has no options slot at all.
        bool const hasOptions = op.optionsType != 0 || !op.options.empty();
        if (hasOptions)
            options = writeOptions(b, op.options);
        auto start = b.StartTable();
        b.AddElement<uint32_t>(vt(0), it->second, 0);
        b.AddOffset(vt(1), inputs);
        b.AddOffset(vt(2), outputs);
        b.AddElement<uint8_t>(vt(3), op.optionsType, 0);
        if (hasOptions)
            b.AddOffset(vt(4), options);
        operators.push_back(table(b.EndTable(start)));
    }

    std::vector<Offset<Table>> subgraphs;
    {
        // Only subgraph 0 carries the model, and its name is fixed as main.
        auto tv = b.CreateVector(tensors);
        auto in = b.CreateVector(m.inputs);
        auto out = b.CreateVector(m.outputs);
        auto ops = b.CreateVector(operators);
        auto name = b.CreateString("main");
        auto start = b.StartTable();
        b.AddOffset(vt(0), tv);
        b.AddOffset(vt(1), in);
        b.AddOffset(vt(2), out);
        b.AddOffset(vt(3), ops);
        b.AddOffset(vt(4), name);
        subgraphs.push_back(table(b.EndTable(start)));
    }
    // Extra subgraphs are written as empty tables, so m.subgraphs = 2 gives a file with two
    // subgraph entries.
    for (int s = 1; s < m.subgraphs; ++s) {
        auto start = b.StartTable();
        subgraphs.push_back(table(b.EndTable(start)));
    }

    std::vector<Offset<Table>> opcodes;
    for (auto const& c : codes) {
        Offset<flatbuffers::String> custom;
        if (!c.second.empty())
            custom = b.CreateString(c.second);
        auto start = b.StartTable();
        // The one-byte opcode field holds codes below 127 as they are and 127 for anything larger.
        // The full code goes into slot 3 unless oldOpcodes asks for the one-byte field alone. For
        // example, 114 is written as 114 in both fields, while 150 would be written as 127 and
        // 150.
        b.AddElement<int8_t>(vt(0), static_cast<int8_t>(c.first < 127 ? c.first : 127), 0);
        if (!c.second.empty())
            b.AddOffset(vt(1), custom);
        if (!m.oldOpcodes)
            b.AddElement<int32_t>(vt(3), c.first, 0);
        opcodes.push_back(table(b.EndTable(start)));
    }

    // The model table's children are all finished here, before its StartTable, for the same reason
    // as in writeQuant.
    auto opcodeVec = b.CreateVector(opcodes);
    auto subgraphVec = b.CreateVector(subgraphs);
    auto description = b.CreateString(m.description);
    auto bufferVec = b.CreateVector(buffers);
    auto start = b.StartTable();
    b.AddElement<uint32_t>(vt(0), 3, 0);
    b.AddOffset(vt(1), opcodeVec);
    b.AddOffset(vt(2), subgraphVec);
    b.AddOffset(vt(3), description);
    b.AddOffset(vt(4), bufferVec);
    // Finish puts the root offset first and the identifier TFL3 in bytes 4 to 7.
    b.Finish(table(b.EndTable(start)), "TFL3");
    // The builder owns its memory, so the finished bytes are copied out.
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Tensor activation(std::string name, std::vector<int32_t> shape, float scale, int64_t zp, int8_t type)
{
    Tensor t;
    t.name = std::move(name);
    t.shape = std::move(shape);
    t.type = type;
    t.quantised = true;
    t.quant.scale = {scale};
    t.quant.zeroPoint = {zp};
    return t;
}

Tensor floatActivation(std::string name, std::vector<int32_t> shape)
{
    Tensor t;
    t.name = std::move(name);
    t.shape = std::move(shape);
    t.type = FLOAT32;
    return t;
}

Tensor constant(std::string name, std::vector<int32_t> shape, int8_t type, float scale, int64_t zp)
{
    Tensor t;
    t.name = std::move(name);
    t.shape = std::move(shape);
    t.type = type;
    // The element count is the product of the dimensions; an empty shape gives 1, a scalar.
    std::size_t count = 1;
    for (int32_t d : t.shape)
        count *= static_cast<std::size_t>(d);
    t.data.resize(count * elementSize(type));
    // Values count up from 1. In one-byte types they wrap, so element 255 is stored as 0.
    for (std::size_t i = 0; i < count; ++i) {
        if (type == FLOAT32) {
            float const v = static_cast<float>(i + 1);
            std::memcpy(&t.data[i * 4], &v, 4);
        } else if (type == INT32) {
            int32_t const v = static_cast<int32_t>(i + 1);
            std::memcpy(&t.data[i * 4], &v, 4);
        } else {
            t.data[i] = static_cast<uint8_t>(i + 1);
        }
    }
    // A positive scale makes the constant quantised with a single scale and zero point; the
    // default 0 leaves it unquantised.
    if (scale > 0.0f) {
        t.quantised = true;
        t.quant.scale = {scale};
        t.quant.zeroPoint = {zp};
    }
    return t;
}

Tensor int32Values(std::string name, std::vector<int32_t> shape, std::vector<int32_t> values)
{
    Tensor t;
    t.name = std::move(name);
    t.shape = std::move(shape);
    t.type = INT32;
    // Copies the values' native bytes. The tensor holds exactly values.size() elements, whatever
    // shape says.
    t.data.resize(values.size() * 4);
    std::memcpy(t.data.data(), values.data(), t.data.size());
    return t;
}

} // namespace tflw
