// Constant-data blocks of the common services and the readers of prepared
// data files. File layouts are described in docs/data-files.md; every
// multi-byte number is little-endian. A missing or short file raises
// std::runtime_error naming the path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "NPUGraph.h"

// Shift bytes held in memory, filled by appending.
class NPUShiftMemoryData : public NPUShiftData {
public:
    NPUShiftMemoryData() = default;
    void push_back(unsigned char byte) { _data.push_back(byte); }
    std::size_t size() const { return _data.size(); }
    unsigned char operator[](std::size_t i) const { return _data[i]; }
    std::vector<unsigned char> const& data() const override { return _data; }

private:
    std::vector<unsigned char> _data;
};

// Biases from a file of signed 64-bit values.
class NPUBiasFileData : public NPUBiasData {
public:
    explicit NPUBiasFileData(std::string const& path);
    unsigned long value(unsigned int i) const override { return _values.at(i); }
    std::size_t size() const override { return _values.size(); }

private:
    std::vector<unsigned long> _values;
};

// Shift bytes from a file holding them verbatim.
class NPUShiftFileData : public NPUShiftData {
public:
    explicit NPUShiftFileData(std::string const& path);
    std::vector<unsigned char> const& data() const override { return _data; }

private:
    std::vector<unsigned char> _data;
};

// Fractional lengths (signed bytes) read from one, two or three files.
class NPUFractionalLengthFileData : public NPUFractionalLength {
public:
    // One file: the output fractional lengths.
    explicit NPUFractionalLengthFileData(std::string const& outPath);
    // Two files: input 0 and output.
    NPUFractionalLengthFileData(std::string const& inPath, std::string const& outPath);
    // Three files: output, weight and bias.
    NPUFractionalLengthFileData(std::string const& outPath, std::string const& weightPath,
                                std::string const& biasPath);

    std::vector<unsigned char>& getInFractionalLength(unsigned int i) override { return _in.at(i); }
    std::vector<unsigned char>& getOutFractionalLength() override { return _out; }
    std::vector<unsigned char>& getWeightFractionalLength() override { return _weight; }
    std::vector<unsigned char>& getBiasFractionalLength() override { return _bias; }

private:
    std::array<std::vector<unsigned char>, 4> _in;
    std::vector<unsigned char> _out;
    std::vector<unsigned char> _weight;
    std::vector<unsigned char> _bias;
};

// Inputs and fractional lengths of a multiple-input operation read from
// "<name>_in<k>.bin" / "<name>_fl<k>.bin" for k below count, and
// "<name>_out_fl.bin".
class NPUMultipleInputFileData : public NPUMultipleInputData {
public:
    NPUMultipleInputFileData(std::string const& name, unsigned int count, unsigned int inputDepth,
                             unsigned int outputDepth);
    std::vector<unsigned char>& getInputData(unsigned int i) override { return _inputs.at(i); }
    std::vector<unsigned char>& getFractionalLengthData(unsigned int i) override { return _fls.at(i); }
    std::vector<unsigned char>& getOutputFractionalLength() override { return _outFl; }

private:
    std::array<std::vector<unsigned char>, 8> _inputs;
    std::array<std::vector<unsigned char>, 8> _fls;
    std::vector<unsigned char> _outFl;
};

// Fills bytes with the whole file's content.
void from_file(std::string const& path, std::vector<int8_t>& bytes);
