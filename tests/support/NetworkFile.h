// NetworkFile: our JSON network files (docs/network-format.md) built as JSON
// values, for what reads files rather than an NNNetwork: the importer and
// qelmc tests change one field of tinyNetwork() per case, and the compile
// benchmark builds large networks from the same layer helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace test_support {

using nlohmann::json;

inline json quant(double scale, unsigned zeroPoint)
{
    return {{"scales", {scale}}, {"zeroPoints", {zeroPoint}}};
}

inline json countingValues(int n, int modulo = 256)
{
    json data = json::array();
    for (int i = 0; i < n; ++i)
        data.push_back(i % modulo);
    return data;
}

// A file's top level around its options and layers.
inline json networkDocument(json options, json layers)
{
    return {{"format", "qelm-network"}, {"version", 1}, {"options", std::move(options)}, {"layers", std::move(layers)}};
}

// The options of an on-device quantised TensorFlow network stored N,H,W,C.
inline json quantisedOptions()
{
    return {{"framework", "qtensorflow"}, {"inputKind", 1}, {"shapeLayout", 1}, {"soc", 1}, {"quantType", 2}};
}

inline json inputLayer(std::string const& name, json shape, json outputQuant)
{
    return {{"name", name},
            {"type", "Input"},
            {"outputs", {name}},
            {"shapes", {{name, std::move(shape)}}},
            {"quant", {{"output", std::move(outputQuant)}}}};
}

// A convolution reading `input`, with uint8 weights of `weightShape`
// (O, I, H, W) and the given quantisation object; no bias unless added.
inline json convolutionLayer(std::string const& name, std::string const& input, std::string const& padType,
                             json weightShape, json weights, json quantisation)
{
    return {{"name", name},
            {"type", "Convolution"},
            {"inputs", {input}},
            {"outputs", {name}},
            {"padType", padType},
            {"weights", {{"shape", std::move(weightShape)}, {"data", std::move(weights)}}},
            {"quant", std::move(quantisation)}};
}

// Input [1, 8, 8, 3] (N,H,W,C) -> conv1 3x3 SAME, 4 channels, ReLU ->
// pool1 2x2 max -> conv2 3x3 VALID, 8 channels: [1, 2, 2, 8].
inline json tinyNetwork()
{
    json conv1 = convolutionLayer("conv1", "input", "SAME", {4, 3, 3, 3}, countingValues(108),
                                  {{"input", quant(0.0078125, 128)},
                                   {"weight", quant(0.02, 128)},
                                   {"bias", quant(0.00015625, 0)},
                                   {"output", quant(0.05, 0)}});
    conv1["bias"] = {{"data", {1, -2, 3, -4}}};
    conv1["fusedActivation"] = 1;
    json conv2 = convolutionLayer("conv2", "pool1", "VALID", {8, 4, 3, 3}, countingValues(288),
                                  {{"input", quant(0.05, 0)}, {"weight", quant(0.01, 128)}, {"output", quant(0.1, 0)}});
    json doc = networkDocument(quantisedOptions(),
                               {
                                   inputLayer("input", {1, 8, 8, 3}, quant(0.0078125, 128)),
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
                               });
    doc["prepare"] = {{"setKernelInfo", true}};
    return doc;
}

// Index of a layer of tinyNetwork() by name.
inline json& layerNamed(json& net, std::string const& name)
{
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
        static int counter = 0;
        _path = std::filesystem::temp_directory_path() /
                ("qelmc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    std::filesystem::path const& path() const { return _path; }

    std::string write(std::string const& name, std::string const& content) const
    {
        std::ofstream(_path / name, std::ios::binary) << content;
        return (_path / name).string();
    }

private:
    std::filesystem::path _path;
};

} // namespace test_support
