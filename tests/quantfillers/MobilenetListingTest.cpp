// The shared quantised mobilenet through qelmc: every convolution of the
// listing must carry the file's own quantised data. The file is read here with
// flatbuffers' generic tables, independently of the importer.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ListingChecksum.h"
#include "SharedData.h"

namespace {

// The model sits under the shared data folder set at build time.
std::string const kMobilenet = std::string(QELM_SHARED_DIR) + "/models/mobilenet_v1_0.25_128_quant.tflite";

// Field slots of the model schema, as vtable offsets.
constexpr flatbuffers::voffset_t slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

using Table = flatbuffers::Table;
template <typename T>
using Vec = flatbuffers::Vector<T>;
using TableVec = Vec<flatbuffers::Offset<Table>>;

// Holds only what the checks need: a tensor's shape, name and data bytes, and the first scale and
// zero point of its quantisation, or 0 when these are absent.
struct Tensor {
    std::vector<int> shape;
    std::string name;
    std::vector<uint8_t> data;
    float scale = 0.f;
    long zeroPoint = 0;
};

// The tensor indices of a convolution's first three inputs and of its first output.
struct Conv {
    bool depthwise = false;
    int input = 0, weights = 0, bias = 0, output = 0;
};

struct Model {
    std::vector<Tensor> tensors;
    std::vector<Conv> convs;
};

// Walks the flatbuffer by raw field slots and reads only the first subgraph. Tensors are collected
// in file order, so their positions match the indices that operators use, and only operators whose
// code is 3 or 4 become Conv entries.
Model readModel(std::vector<char> const& file)
{
    Model m;
    auto const* root = flatbuffers::GetRoot<Table>(file.data());
    auto const* codes = root->GetPointer<TableVec const*>(slot(1));
    auto const* graph = root->GetPointer<TableVec const*>(slot(2))->Get(0);
    auto const* buffers = root->GetPointer<TableVec const*>(slot(4));
    for (Table const* t : *graph->GetPointer<TableVec const*>(slot(0))) {
        Tensor tensor;
        if (auto const* shape = t->GetPointer<Vec<int32_t> const*>(slot(0)))
            tensor.shape.assign(shape->begin(), shape->end());
        tensor.name = t->GetPointer<flatbuffers::String const*>(slot(3))->str();
        // A tensor without a buffer field gets buffer 0, and a tensor whose buffer has no data
        // keeps an empty data vector.
        auto const buffer = t->GetField<uint32_t>(slot(2), 0);
        if (auto const* data = buffers->Get(buffer)->GetPointer<Vec<uint8_t> const*>(slot(0)))
            tensor.data.assign(data->begin(), data->end());
        if (auto const* q = t->GetPointer<Table const*>(slot(4))) {
            // Only the first entry of the scales and of the zero points is kept.
            if (auto const* scales = q->GetPointer<Vec<float> const*>(slot(2)); scales && scales->size())
                tensor.scale = scales->Get(0);
            if (auto const* zps = q->GetPointer<Vec<int64_t> const*>(slot(3)); zps && zps->size())
                tensor.zeroPoint = static_cast<long>(zps->Get(0));
        }
        m.tensors.push_back(std::move(tensor));
    }
    for (Table const* op : *graph->GetPointer<TableVec const*>(slot(3))) {
        Table const* code = codes->Get(op->GetField<uint32_t>(slot(0), 0));
        // The code can sit in the one-byte field at slot 0 or the four-byte field at slot 3, and
        // both default to 0; the larger is taken, so a 3 in either field gives 3.
        int const builtin =
            std::max<int>(code->GetField<int8_t>(slot(0), 0), code->GetField<int32_t>(slot(3), 0));
        if (builtin != 3 && builtin != 4)  // plain and depthwise 2-D convolution
            continue;
        auto const* in = op->GetPointer<Vec<int32_t> const*>(slot(1));
        auto const* out = op->GetPointer<Vec<int32_t> const*>(slot(2));
        // The operator's inputs 0, 1 and 2 are taken as input, weights and bias, and its output 0
        // as the output.
        m.convs.push_back(Conv{builtin == 4, in->Get(0), in->Get(1), in->Get(2), out->Get(0)});
    }
    return m;
}

using test_support::ListingBytes;

// Builds the i-th little-endian 32-bit value from its top byte down: bytes 0x01 0x00 0x00 0x80
// give 0x80000001, that is -2147483647. at() throws if the data is short.
int32_t int32At(std::vector<uint8_t> const& bytes, std::size_t i)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = (v << 8) | bytes.at(4 * i + static_cast<std::size_t>(k));
    return static_cast<int32_t>(v);
}

} // namespace

TEST(MobilenetListing, EveryConvolutionCarriesTheFilesQuantisedData)
{
#ifndef QELMC_PATH
    GTEST_SKIP() << "qelmc is not built";
#else
    QELM_NEED_SHARED(kMobilenet);
    std::ifstream in(kMobilenet, std::ios::binary);
    ASSERT_TRUE(in) << kMobilenet;
    std::vector<char> const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Model const model = readModel(file);
    // The model file must hold 28 plain and depthwise convolutions.
    ASSERT_EQ(model.convs.size(), 28u);

    char dir[] = "/tmp/quantfillers-mobilenet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const listingPath = std::string(dir) + "/listing.json";
    // The paths are single-quoted for the shell, and the compiler's output is discarded; only its
    // exit status and the listing file count.
    std::string const cmd = std::string("'") + QELMC_PATH + "' '" + kMobilenet + "' --soc 1 -o '" + listingPath +
                            "' >/dev/null 2>&1";
    int const status = std::system(cmd.c_str());
    // system returns a wait status, so the compiler must have exited normally and with status 0.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream listingFile(listingPath);
    nlohmann::json const listing = nlohmann::json::parse(listingFile);
    // The listing is removed first because removing the folder succeeds only once it is empty.
    std::remove(listingPath.c_str());
    std::remove(dir);

    std::map<std::string, nlohmann::json> convolutions;
    for (auto const& op : listing.at("ops"))
        if (op.at("kind") == "Convolution")
            convolutions[op.at("name").get<std::string>()] = op.at("param");
    ASSERT_EQ(convolutions.size(), model.convs.size());

    for (Conv const& conv : model.convs) {
        Tensor const& input = model.tensors.at(conv.input);
        Tensor const& weights = model.tensors.at(conv.weights);
        Tensor const& bias = model.tensors.at(conv.bias);
        Tensor const& output = model.tensors.at(conv.output);
        SCOPED_TRACE(output.name);
        auto const found = convolutions.find(output.name);
        ASSERT_NE(found, convolutions.end());
        nlohmann::json const& p = found->second;

        // Weights are [O, H, W, I], or [1, H, W, C] for a depthwise convolution.
        unsigned const H = weights.shape.at(1), W = weights.shape.at(2);
        unsigned const O = conv.depthwise ? weights.shape.at(3) : weights.shape.at(0);
        unsigned const I = weights.shape.at(3);
        ASSERT_FALSE(p.at("kernel").is_null());
        EXPECT_EQ(p.at("kernel").at("shape"), (std::vector<unsigned>{O, I, H, W}));
        // A plain kernel is listed whole in O, I, H, W order; a depthwise one
        // is diagonal (its zero weight elsewhere) and listed as its C, H, W
        // diagonal bytes and the fill byte.
        ListingBytes kernel;
        // Listed kernel bytes are the model's uint8 bytes with the top bit flipped, so a weight
        // zero point of 128 becomes fill byte 0.
        uint8_t const zero = static_cast<uint8_t>(weights.zeroPoint) ^ 0x80;
        if (conv.depthwise) {
            for (unsigned c = 0; c < O; ++c)
                for (unsigned h = 0; h < H; ++h)
                    for (unsigned w = 0; w < W; ++w)
                        kernel.add(weights.data.at((h * W + w) * O + c) ^ 0x80, 1);
            EXPECT_EQ(p.at("kernel").at("diagonal"),
                      (nlohmann::json{{"fill", static_cast<int8_t>(zero)}, {"count", O * H * W}}));
        } else {
            for (unsigned o = 0; o < O; ++o)
                for (unsigned i = 0; i < I; ++i)
                    for (unsigned h = 0; h < H; ++h)
                        for (unsigned w = 0; w < W; ++w)
                            kernel.add(weights.data.at(((o * H + h) * W + w) * I + i) ^ 0x80, 1);
            EXPECT_FALSE(p.at("kernel").contains("diagonal"));
        }
        // In both cases the count is that of the dense kernel, O·I·H·W, even when only the
        // diagonal is listed.
        EXPECT_EQ(p.at("kernel").at("count"), O * I * H * W);
        EXPECT_EQ(p.at("kernel").at("checksum"), kernel.checksum());

        ListingBytes biases;
        ASSERT_EQ(bias.data.size(), 4u * O);
        for (unsigned c = 0; c < O; ++c)
            biases.add(static_cast<uint64_t>(static_cast<int64_t>(int32At(bias.data, c))), 8);
        EXPECT_EQ(p.at("bias").at("count"), O);
        EXPECT_EQ(p.at("bias").at("checksum"), biases.checksum());

        // One slope q and shift s per channel with |q - m 2^s| <= 0.5.
        float const m = input.scale * weights.scale / output.scale;
        int s = 8;
        // The shift starts at 8 and grows until m·2^s reaches 128 or s reaches 15. For m = 0.01,
        // 2^13 gives 81.92 and 2^14 gives 163.84, so s = 14 and q = 164.
        while (std::ldexp(static_cast<double>(m), s) < 128.0 && s < 15)
            ++s;
        double const exact = std::ldexp(static_cast<double>(m), s);
        uint32_t const q = static_cast<uint32_t>(std::llround(exact));
        EXPECT_LE(std::fabs(q - exact), 0.5);
        ListingBytes slopes, shifts;
        for (unsigned c = 0; c < O; ++c) {
            slopes.add(q, 4);
            shifts.add(static_cast<uint64_t>(s), 1);
        }
        EXPECT_EQ(p.at("slope").at("count"), O);
        EXPECT_EQ(p.at("slope").at("checksum"), slopes.checksum());
        EXPECT_EQ(p.at("slopeShift").at("count"), O);
        EXPECT_EQ(p.at("slopeShift").at("checksum"), shifts.checksum());

        // Zero points are compared as the model states them, without the top-bit flip.
        EXPECT_EQ(p.at("inputZeroPoint"), input.zeroPoint);
        EXPECT_EQ(p.at("weightZeroPoint"), weights.zeroPoint);
        EXPECT_EQ(p.at("outputZeroPoint"), output.zeroPoint);
    }
#endif
}
