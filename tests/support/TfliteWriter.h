// A small .tflite writer for tests: flatbuffers' builder through the generic
// table API, with the slot numbers of the TFLite schema. It writes whatever
// it is given, so tests can also make inconsistent files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tflw {

enum Type : int8_t { FLOAT32 = 0, INT32 = 2, UINT8 = 3, INT8 = 9 };

struct Quant {
    std::vector<float> scale;
    std::vector<int64_t> zeroPoint;
    int32_t axis = 0;
};

struct Tensor {
    std::string name;
    std::vector<int32_t> shape;
    int8_t type = UINT8;
    std::vector<uint8_t> data;  // non-empty: a constant with a buffer of its own
    bool quantised = false;
    Quant quant;
    bool sparse = false;
    int64_t buffer = -1;  // >= 0: written as this buffer index instead
};

// One field of an options table.
struct Field {
    enum Kind { I8, I32, F32 } kind;
    int slot;
    int64_t i = 0;
    float f = 0;
};
inline Field i8(int slot, int64_t v) { return Field{Field::I8, slot, v, 0}; }
inline Field i32(int slot, int64_t v) { return Field{Field::I32, slot, v, 0}; }
inline Field f32(int slot, float v) { return Field{Field::F32, slot, 0, v}; }

struct Operator {
    int32_t opcode = 0;
    std::string customCode;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    uint8_t optionsType = 0;  // with fields or a non-zero type an options table is written
    std::vector<Field> options;
};

struct Model {
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    int subgraphs = 1;       // extra subgraphs are empty
    bool oldOpcodes = false; // only the one-byte opcode field, as old writers do
    std::string description = "synthetic";

    int32_t add(Tensor t)
    {
        tensors.push_back(std::move(t));
        return static_cast<int32_t>(tensors.size() - 1);
    }
};

std::vector<uint8_t> write(Model const& m);

// Tensor helpers.
Tensor activation(std::string name, std::vector<int32_t> shape, float scale = 0.5f, int64_t zp = 128,
                  int8_t type = UINT8);
Tensor floatActivation(std::string name, std::vector<int32_t> shape);
// Constant with `count(shape)` elements of `type`, filled with 1, 2, 3, ...
Tensor constant(std::string name, std::vector<int32_t> shape, int8_t type, float scale = 0.0f, int64_t zp = 0);
Tensor int32Values(std::string name, std::vector<int32_t> shape, std::vector<int32_t> values);

} // namespace tflw
