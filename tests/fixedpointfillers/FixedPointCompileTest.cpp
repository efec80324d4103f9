// A float network with a convolution, ReLU, pooling, concatenation, eltwise
// and fully connected layer compiles on the fixed-point path with qelmc:
// without a data path (constants from the quantisation widths) and with
// prepared files read as they are (quantised input on). Either way every
// convolution-like operation carries one bias and one shift per output
// channel, and the add carries its inputs' fractional lengths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ListingCheck.h"
#include "NetworkFile.h"

namespace {

using nlohmann::json;
using test_support::TempDir;

json floats(int n, double scale)
{
    json data = json::array();
    for (int i = 0; i < n; ++i)
        data.push_back(((i % 7) - 3) * scale);
    return data;
}

json layer(std::string const& name, std::string const& type, json inputs)
{
    return {{"name", name}, {"type", type}, {"inputs", std::move(inputs)}, {"outputs", {name}}};
}

json convolution(std::string const& name, std::string const& input, int o, int i, int k, bool withBias)
{
    json l = layer(name, "Convolution", {input});
    l["padType"] = "SAME";
    l["weights"] = {{"shape", {o, i, k, k}}, {"dtype", "float32"}, {"data", floats(o * i * k * k, 0.05)}};
    if (withBias)
        l["bias"] = {{"dtype", "float32"}, {"data", floats(o, 0.1)}};
    return l;
}

// in [1, 3, 8, 8] -> conv1 3x3 (bias) -> relu1 -> pool1 2x2 max [1, 4, 4, 4]
// -> conv2, conv3 1x1 -> cat [1, 8, 4, 4] -> conv4 1x1 [1, 4, 4, 4];
// sum = pool1 + conv4; fc over sum's 64 values -> 5.
json network()
{
    json pool = layer("pool1", "Pooling", {"relu1"});
    pool["poolType"] = "MaxPool";
    pool["kernel"] = {1, 1, 2, 2};
    pool["strides"] = {1, 1, 2, 2};
    json sum = layer("sum", "Eltwise", {"pool1", "conv4"});
    sum["operation"] = "Add";
    json fc = layer("fc", "InnerProduct", {"sum"});
    fc["weights"] = {{"shape", {5, 64}}, {"dtype", "float32"}, {"data", floats(320, 0.01)}};
    fc["bias"] = {{"dtype", "float32"}, {"data", floats(5, 0.1)}};
    json doc = test_support::networkDocument(
        {{"framework", "qtensorflow"}, {"inputKind", 0}, {"shapeLayout", 0}, {"soc", 1}, {"bitWidth", 8}},
        {{{"name", "in"}, {"type", "Input"}, {"outputs", {"in"}}, {"shapes", {{"in", {1, 3, 8, 8}}}}},
         convolution("conv1", "in", 4, 3, 3, true), layer("relu1", "ReLU", {"conv1"}), pool,
         convolution("conv2", "pool1", 4, 4, 1, false), convolution("conv3", "pool1", 4, 4, 1, false),
         layer("cat", "Concat", {"conv2", "conv3"}), convolution("conv4", "cat", 4, 8, 1, false), sum, fc});
    doc["prepare"] = {{"setKernelInfo", true}};
    return doc;
}

json compile(TempDir const& dir, std::vector<std::string> const& flags, std::string const& name)
{
    std::string const file = dir.write("net.json", network().dump(2));
    auto const work = test_support::freshWorkDir("fixed_point_" + name);
    auto const compiled = test_support::compileListing(file, flags, work);
    if (!compiled.ok) {
        ADD_FAILURE() << compiled.message;
        return json();
    }
    return json::parse(compiled.listing);
}

// Facts every fixed-point compile of the network shows.
void expectEveryConstant(json const& listing)
{
    ASSERT_TRUE(listing.contains("ops"));
    std::vector<std::string> kinds;
    for (json const& op : listing["ops"]) {
        std::string const kind = op["kind"];
        kinds.push_back(kind);
        SCOPED_TRACE(op["name"].get<std::string>());
        json const& p = op["param"];
        if (kind == "Convolution" || kind == "FC") {
            ASSERT_FALSE(p["kernel"].is_null());
            unsigned const channels = p["kernel"]["shape"][0];
            ASSERT_FALSE(p["bias"].is_null());
            EXPECT_EQ(p["bias"]["count"], channels);
            ASSERT_FALSE(p["shift"].is_null());
            EXPECT_EQ(p["shift"]["count"], channels);
        }
        if (kind == "Eltwise") {
            ASSERT_FALSE(p["multipleInput"].is_null());
            json const& fls = p["multipleInput"]["fractionalLengths"];
            ASSERT_EQ(fls.size(), 2u);
            EXPECT_EQ(fls[0]["count"], 4);
            EXPECT_EQ(fls[1]["count"], 4);
        }
    }
    // The convolutions (a standalone ReLU runs as one too), the add and the FC.
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), "Convolution"), 4);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Eltwise"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "FC"), 1);
}

TEST(FixedPointCompile, FloatNetworkCompilesWithoutDataPath)
{
    TempDir dir;
    expectEveryConstant(compile(dir, {"--input-kind", "0"}, "widths"));
}

TEST(FixedPointCompile, FloatNetworkCompilesFromPreparedFilesWithQuantisedInput)
{
    TempDir dir;
    auto bytes = [&](std::string const& name, std::size_t n, char value) {
        dir.write("data/" + name, std::string(n, value));
    };
    std::filesystem::create_directories(dir.path() / "data");
    struct Weighted {
        char const* name;
        std::size_t weights, outputs;
    } const layers[] = {{"conv1", 4 * 3 * 9, 4}, {"conv2", 16, 4}, {"conv3", 16, 4}, {"conv4", 32, 4}, {"fc", 320, 5}};
    for (Weighted const& l : layers) {
        bytes(std::string(l.name) + "_weights.bin", l.weights, 1);
        bytes(std::string(l.name) + "_shift.bin", l.outputs, 7);
    }
    // Biases only for the layers with a bias term: 64-bit values.
    bytes("conv1_bias.bin", 4 * 8, 0);
    bytes("fc_bias.bin", 5 * 8, 0);
    for (char const* k : {"0", "1"}) {
        bytes(std::string("sum_in") + k + ".bin", 1, 0);
        bytes(std::string("sum_fl") + k + ".bin", 4, 6);
    }
    bytes("sum_out_fl.bin", 4, 5);
    std::string const data = (dir.path() / "data").string();
    expectEveryConstant(
        compile(dir, {"--input-kind", "0", "--data-path", data, "--quantized-input"}, "prepared"));

    // The same compile with one file short is refused naming the layer and the file.
    bytes("conv3_shift.bin", 3, 7);
    std::string const file = dir.write("net.json", network().dump(2));
    auto const work = test_support::freshWorkDir("fixed_point_short");
    auto const refused = test_support::compileListing(
        file, {"--input-kind", "0", "--data-path", data, "--quantized-input"}, work);
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.message, ::testing::AllOf(::testing::HasSubstr("layer \"conv3\""),
                                                  ::testing::HasSubstr(data + "/conv3_shift.bin")));
}

} // namespace
