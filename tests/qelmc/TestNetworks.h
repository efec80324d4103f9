// Small network files for the importer and qelmc tests, built as JSON
// values so that each case changes only what it is about.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qelmc_test {

using nlohmann::json;

// Per-tensor quantisation as the network format holds it, one-element scale and zero point arrays:
// quant(0.05, 0) gives {"scales": [0.05], "zeroPoints": [0]}.
inline json quant(double scale, unsigned zeroPoint)
{
    return {{"scales", {scale}}, {"zeroPoints", {zeroPoint}}};
}

// The values 0 .. n-1 taken modulo `modulo`, enough to fill a weight tensor of n elements;
// countingValues(288) wraps after 255 back to 0 and ends at 31.
inline json countingValues(int n, int modulo = 256)
{
    json data = json::array();
    for (int i = 0; i < n; ++i)
        data.push_back(i % modulo);
    return data;
}

// Input [1, 8, 8, 3] (N,H,W,C) -> conv1 3x3 SAME, 4 channels, ReLU ->
// pool1 2x2 max -> conv2 3x3 VALID, 8 channels: [1, 2, 2, 8].
inline json tinyNetwork()
{
    // 4 x 3 x 3 x 3 = 108 weights and one bias per output channel; the bias scale 0.00015625 is
    // the input scale 0.0078125 times the weight scale 0.02.
    json conv1 = {
        {"name", "conv1"},
        {"type", "Convolution"},
        {"inputs", {"input"}},
        {"outputs", {"conv1"}},
        {"padType", "SAME"},
        {"weights", {{"shape", {4, 3, 3, 3}}, {"data", countingValues(108)}}},
        {"bias", {{"data", {1, -2, 3, -4}}}},
        {"quant",
         {{"input", quant(0.0078125, 128)}, {"weight", quant(0.02, 128)}, {"bias", quant(0.00015625, 0)},
          {"output", quant(0.05, 0)}}},
        {"fusedActivation", 1},
    };
    // conv2 reads pool1, so its input quantisation (0.05, 0) repeats conv1's output and pool1's;
    // it has 8 x 4 x 3 x 3 = 288 weights and no bias entry.
    json conv2 = {
        {"name", "conv2"},
        {"type", "Convolution"},
        {"inputs", {"pool1"}},
        {"outputs", {"conv2"}},
        {"padType", "VALID"},
        {"weights", {{"shape", {8, 4, 3, 3}}, {"data", countingValues(288)}}},
        {"quant", {{"input", quant(0.05, 0)}, {"weight", quant(0.01, 128)}, {"output", quant(0.1, 0)}}},
    };
    // Layers are listed in the order data flows through them, each naming the blobs it reads and
    // writes, and a reader matches them by those names.
    return {
        {"format", "qelm-network"},
        {"version", 1},
        {"options",
         {{"framework", "qtensorflow"}, {"inputKind", 1}, {"shapeLayout", 1}, {"soc", 1}, {"quantType", 2}}},
        {"prepare", {{"setKernelInfo", true}}},
        {"layers",
         {
             {{"name", "input"},
              {"type", "Input"},
              {"outputs", {"input"}},
              {"shapes", {{"input", {1, 8, 8, 3}}}},
              {"quant", {{"output", quant(0.0078125, 128)}}}},
             conv1,
             {{"name", "pool1"},
              {"type", "Pooling"},
              {"inputs", {"conv1"}},
              {"outputs", {"pool1"}},
              {"poolType", "MaxPool"},
              {"kernel", {1, 2, 2, 1}},
              {"strides", {1, 2, 2, 1}},
              {"quant", {{"input", quant(0.05, 0)}, {"output", quant(0.05, 0)}}}},
             conv2,
         }},
    };
}

// Index of a layer of tinyNetwork() by name.
inline json& layerNamed(json& net, std::string const& name)
{
    // A linear search that returns a reference, so a test can edit one layer of a network in
    // place; an absent name throws std::logic_error.
    for (auto& l : net["layers"])
        if (l["name"] == name)
            return l;
    throw std::logic_error("no layer " + name);
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        // The process id and a counter shared by all objects in one process keep the folders of
        // concurrent test processes and of successive objects apart.
        static int counter = 0;
        _path = std::filesystem::temp_directory_path() /
                ("qelmc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // create_directories throws std::filesystem_error when the folder cannot be made, so a
        // constructed object always has its folder.
        std::filesystem::create_directories(_path);
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    std::filesystem::path const& path() const { return _path; }

    std::string write(std::string const& name, std::string const& content) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned; an existing file of that name is overwritten.
        std::ofstream(_path / name, std::ios::binary) << content;
        return (_path / name).string();
    }

private:
    std::filesystem::path _path;
};

} // namespace qelmc_test
