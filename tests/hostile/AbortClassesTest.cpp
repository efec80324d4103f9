// Every class of network that once reached a fatal assertion, built in memory
// and handed to the library directly (no importer, no qelmc, so none of their
// checks stand in front of it): each is refused with a std::runtime_error
// naming the layer, or now compiles to what it computes.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUNetwork.h"
#include "NetworkBuilder.h"
#include "ReferenceExecutor.h"
#include "nnmodel/LayerAttrs.h"

using namespace test_support;
using ::testing::HasSubstr;

namespace {

enum class Path { Quantised, FixedPoint };

float const kScale = 0.0078125f;
unsigned const kZero = 128;

// Options a loader sets for the path: N,C,H,W shapes and O,I,H,W kernels.
void setOptions(Path path)
{
    QELM::CompileOptions& o = QELM::CompileOptions::GetInstance();
    o.reset();
    o.framework = "qtensorflow";
    o.socType = 1;
    o.inputKind = path == Path::Quantised ? 1 : 0;
    o.quantizationType = path == Path::Quantised ? 2 : 0;
}

// A blob's shape as its producer records it (also for layers writing several).
Shape shapeOf(NetworkBuilder& b, std::string const& blob)
{
    return b.network().producerMap().at(blob)->getShapeMap().at(blob);
}

std::shared_ptr<QELM::NNLayer> input(NetworkBuilder& b, std::string const& name, Shape shape)
{
    auto layer = b.input(name, std::move(shape));
    attrOf<QELM::BasicAttr>(*layer).output = {{kScale}, {kZero}};
    return layer;
}

// A 1x1 convolution into `channels` channels; uint8 weights from `base` and
// quantisation on the quantised path, float weights on the fixed-point one.
std::shared_ptr<QELM::NNLayer> conv(NetworkBuilder& b, Path path, std::string const& name, std::string const& from,
                                    int channels, int base)
{
    Shape const inShape = shapeOf(b, from);
    Shape out = inShape;
    int const in = out.at(1);
    out.at(1) = channels;
    auto layer = b.conv(name, {from}, out);
    layer->getShapeMap()[from] = inShape;
    auto& a = attrOf<QELM::ConvAttr>(*layer);
    a.opName = "Conv2D";
    a.inputChannels = in;
    a.kernelSize = {1, 1};
    a.padType = "SAME";
    a.kernelBlob = name + "/weights";
    if (path == Path::Quantised) {
        a.weights = std::make_shared<std::vector<unsigned char>>();
        for (int k = 0; k < channels * in; ++k)
            a.weights->push_back(static_cast<unsigned char>(base + 7 * k));
        a.inputScales = {kScale};
        a.inputZeroPoints = {kZero};
        a.weightScales = {0.01f};
        a.weightZeroPoints = {kZero};
        a.outputScales = {kScale};
        a.outputZeroPoints = {kZero};
    } else {
        a.floatWeights = std::make_shared<std::vector<float>>();
        for (int k = 0; k < channels * in; ++k)
            a.floatWeights->push_back(float((base + 7 * k) % 64 - 32) / 64.f);
    }
    return layer;
}

std::shared_ptr<QELM::NNLayer> concat(NetworkBuilder& b, std::string const& name, Names inputs)
{
    Shape out = shapeOf(b, inputs.at(0));
    out.at(1) = 0;
    for (auto const& in : inputs)
        out.at(1) += shapeOf(b, in).at(1);
    auto layer = b.concat(name, inputs, out);
    for (auto const& in : inputs)
        layer->getShapeMap()[in] = shapeOf(b, in);
    attrOf<QELM::ConcatAttr>(*layer).output = {{kScale}, {kZero}};
    return layer;
}

// A 2x2 deconvolution of stride 2 on the fixed-point path, its weights I,O,H,W.
std::shared_ptr<QELM::NNLayer> deconv(NetworkBuilder& b, std::string const& name, std::string const& from,
                                      int channels)
{
    Shape out = shapeOf(b, from);
    int const in = out.at(1);
    out.at(1) = channels;
    out.at(2) *= 2;
    out.at(3) *= 2;
    auto attr = std::make_shared<QELM::ConvAttr>();
    attr->opName = "Conv2DBackpropInput";
    attr->inputChannels = in;
    attr->outputChannels = channels;
    attr->kernelSize = {2, 2};
    attr->strides = {1, 1, 2, 2};
    attr->padType = "VALID";
    attr->kernelBlob = name + "/weights";
    attr->floatWeights = std::make_shared<std::vector<float>>(std::size_t(in) * channels * 4, 0.25f);
    return b.add(name, "Deconvolution", {from}, out, attr);
}

struct Compiled {
    std::unique_ptr<NetworkBuilder> builder;
    QELM::Compilation compilation;
};

std::unique_ptr<Compiled> compile(std::function<void(NetworkBuilder&)> const& build)
{
    LogCapture quiet(Logging::kOff);
    auto c = std::make_unique<Compiled>();
    c->builder = std::make_unique<NetworkBuilder>();
    build(*c->builder);
    NPU::Code code;
    int const rc = c->compilation.run(code, &c->builder->network());
    if (rc != QELM::Compilation::kSuccess)
        throw std::runtime_error("compilation returned " + std::to_string(rc) + " " +
                                 c->compilation.backendError());
    return c;
}

// Every output of one run over a fixed input.
std::vector<std::vector<uint8_t>> run(Compiled const& c, Path path)
{
    QELM::Reference::Executor executor(*c.compilation.cgObject(),
                                       path == Path::Quantised ? QELM::Reference::Arithmetic::Quantised
                                                               : QELM::Reference::Arithmetic::FixedPoint8);
    std::vector<QELM::Reference::Tensor> inputs;
    for (unsigned i = 0; i < executor.numInputs(); ++i) {
        QELM::Reference::Tensor in;
        in.shape = executor.inputShape(i);
        std::size_t const count = std::size_t(in.shape.s0) * in.shape.s1 * in.shape.s2 * in.shape.s3;
        for (std::size_t k = 0; k < count; ++k)
            in.values.push_back(static_cast<uint8_t>(k * 37 % 256));
        inputs.push_back(std::move(in));
    }
    std::vector<std::vector<uint8_t>> out;
    for (auto const& t : executor.run(inputs))
        out.push_back(t.values);
    return out;
}

struct Row {
    char const* what;
    Path path;
    std::function<void(NetworkBuilder&)> network;
    // What the refusal says; null when the network compiles.
    char const* refusal;
    // For one that compiles: a plainer network the executor must find equal
    // (every compiling row has one).
    std::function<void(NetworkBuilder&)> sameAs = nullptr;
    // Options beyond the path's.
    std::function<void()> options = nullptr;
};

TEST(AbortClasses, EachIsRefusedNamingTheLayerOrCompiles)
{
    Path const Q = Path::Quantised, F = Path::FixedPoint;
    auto const in = [](NetworkBuilder& b) { input(b, "in", {1, 3, 4, 4}); };

    // A layer writing two blobs of the input's shape (the builder records
    // one blob per layer).
    auto const twoBlobs = [](NetworkBuilder& b, std::string const& name, std::string const& type, Names inputs) {
        auto layer = b.addNamed(name, type, inputs, {name + "1", name + "2"});
        for (auto const& blob : Names{name + "1", name + "2"})
            layer->getShapeMap()[blob] = {1, 3, 4, 4};
        for (auto const& blob : inputs)
            layer->getShapeMap()[blob] = {1, 3, 4, 4};
        if (type == "Input")
            attrOf<QELM::BasicAttr>(*layer).output = {{kScale}, {kZero}};
        return layer;
    };
    auto const nestedBehind = [&](char const* removed) {
        return [&, removed](NetworkBuilder& b) {
            in(b);
            conv(b, Q, "a", "in", 2, 60);
            conv(b, Q, "b", "in", 2, 120);
            concat(b, "c1", {"a", "b"});
            b.sameShape("d", removed, {"c1"});
            conv(b, Q, "e", "in", 2, 180);
            concat(b, "c2", {"d", "e"});
        };
    };
    auto const flat = [&](NetworkBuilder& b) {
        in(b);
        conv(b, Q, "a", "in", 2, 60);
        conv(b, Q, "b", "in", 2, 120);
        conv(b, Q, "e", "in", 2, 180);
        concat(b, "c2", {"a", "b", "e"});
    };
    auto const bitWidth = [](uint32_t bits) {
        return [bits] { QELM::CompileOptions::GetInstance().dataBitWidth = bits; };
    };

    auto const twoConvolutionsOf = [&](Path path, std::string const& from) {
        return [&, path, from](NetworkBuilder& b) {
            in(b);
            conv(b, path, "a", from, 2, 60);
            conv(b, path, "b", from, 2, 120);
        };
    };

    Row const rows[] = {
        // --- the quantised path (input kind 1)
        // Compile: the inner concatenation nests into the outer one, which
        // then computes the flat concatenation of all three convolutions.
        {"a concatenation read only by a Dropout, into a concatenation", Q, nestedBehind("Dropout"), nullptr, flat},
        {"a concatenation read only by a Flatten, into a concatenation", Q, nestedBehind("Flatten"), nullptr, flat},
        // Refused by validation: both slices would be written by one producer.
        {"a concatenation reading one blob twice, into a concatenation", Q,
         [&](NetworkBuilder& b) {
             in(b);
             conv(b, Q, "a", "in", 2, 60);
             concat(b, "c1", {"a", "a"});
             conv(b, Q, "e", "in", 2, 180);
             concat(b, "c2", {"c1", "e"});
         },
         "layer 'c1' (Concat): reads blob 'a' more than once"},
        // Refused by validation: a layer's blobs share its one buffer, which
        // can be written into one concatenation only.
        {"an Input with two outputs, each into a concatenation", Q,
         [&](NetworkBuilder& b) {
             twoBlobs(b, "in", "Input", {});
             conv(b, Q, "a", "in1", 2, 60);
             conv(b, Q, "b", "in2", 2, 120);
             concat(b, "c1", {"in1", "a"});
             concat(b, "c2", {"in2", "b"});
         },
         "layer 'c2' (Concat): blob 'in2' (layer 'in' writes it and 'in1' into one buffer) also feeds concatenation "
         "'c1'"},
        // Refused: the quantised path gives a Split no buffer to read.
        {"a Split fanning out into two convolutions", Q,
         [&](NetworkBuilder& b) {
             in(b);
             twoBlobs(b, "s", "Split", {"in"});
             conv(b, Q, "a", "s1", 2, 60);
             conv(b, Q, "b", "s2", 2, 120);
         },
         "layer 's' (Split) produces no buffer for its consumers"},
        // Compile: with the Dropouts removed the convolutions read its input.
        {"a Dropout fanning out into two convolutions", Q,
         [&](NetworkBuilder& b) {
             in(b);
             b.sameShape("d", "Dropout", {"in"});
             conv(b, Q, "a", "d", 2, 60);
             conv(b, Q, "b", "d", 2, 120);
         },
         nullptr, twoConvolutionsOf(Q, "in")},
        {"a Dropout beside a convolution into a concatenation", Q,
         [&](NetworkBuilder& b) {
             in(b);
             conv(b, Q, "x", "in", 2, 30);
             b.sameShape("d", "Dropout", {"x"});
             conv(b, Q, "a", "in", 2, 60);
             concat(b, "c", {"d", "a"});
         },
         nullptr,
         [&](NetworkBuilder& b) {
             in(b);
             conv(b, Q, "x", "in", 2, 30);
             conv(b, Q, "a", "in", 2, 60);
             concat(b, "c", {"x", "a"});
         }},
        {"a Dropout of the input beside a convolution into a concatenation", Q,
         [&](NetworkBuilder& b) {
             in(b);
             b.sameShape("d", "Dropout", {"in"});
             conv(b, Q, "a", "in", 2, 60);
             concat(b, "c", {"d", "a"});
         },
         nullptr,
         [&](NetworkBuilder& b) {
             in(b);
             conv(b, Q, "a", "in", 2, 60);
             concat(b, "c", {"in", "a"});
         }},
        // --- the fixed-point path (input kind 0)
        // Refused by the kernel filler: this path reads float weights only.
        {"a deconvolution with uint8 weights", F,
         [&](NetworkBuilder& b) {
             in(b);
             auto& a = attrOf<QELM::ConvAttr>(*deconv(b, "up", "in", 2));
             a.weights = std::make_shared<std::vector<unsigned char>>(a.floatWeights->size(), 100);
             a.floatWeights.reset();
         },
         "layer up: 0 float weights for a kernel of 24 values"},
        // Refused by the kernel filler: the loader's kernel set-up takes an
        // unknown op for a depthwise one, whose 3 groups of 3 channels do
        // not give the 2 output channels.
        {"a deconvolution with an unknown op name", F,
         [&](NetworkBuilder& b) {
             in(b);
             attrOf<QELM::ConvAttr>(*deconv(b, "up", "in", 2)).opName = "Conv2DTransposeV9";
             b.network().tensorShapes()["up/weights"] = {2, 3, 2, 2};
             b.network().setKernelInfo();
         },
         "layer up: its weights have 3 output channels per group, which do not match its output"},
        // Refused by validation before any layer is looked at: the width is
        // the whole compile's, so the message names the option.
        {"data bit width 0", F, twoConvolutionsOf(F, "in"), "compile option bitWidth is 0; the data bit width is 8 or 16",
         nullptr, bitWidth(0)},
        {"data bit width 4", F, twoConvolutionsOf(F, "in"), "compile option bitWidth is 4; the data bit width is 8 or 16",
         nullptr, bitWidth(4)},
        // Refused by the kernel filler (validation does not size a
        // deconvolution's window).
        {"prepared weights whose depth does not match the output", F,
         [&](NetworkBuilder& b) {
             in(b);
             auto& a = attrOf<QELM::ConvAttr>(*deconv(b, "up", "in", 4));
             a.outputChannels = 3;
             a.floatWeights->resize(3 * 3 * 4);
         },
         "layer up: its weights have 3 output channels per group, which do not match its output"},
        // Refused: leaving out a layer that computes would change the result.
        {"an unhandled layer merging two blobs", F,
         [&](NetworkBuilder& b) {
             in(b);
             conv(b, F, "a", "in", 3, 60);
             conv(b, F, "b", "in", 3, 120);
             b.add("m", "LRN", {"a", "b"}, {1, 3, 4, 4});
             conv(b, F, "e", "m", 2, 180);
         },
         "layer 'm' (LRN): the NPU does not handle this layer"},
        {"an unhandled layer writing two blobs", F,
         [&](NetworkBuilder& b) {
             in(b);
             twoBlobs(b, "s", "LRN", {"in"});
             conv(b, F, "a", "s1", 2, 60);
             conv(b, F, "b", "s2", 2, 120);
         },
         "layer 's' (LRN): the NPU does not handle this layer"},
        // Compiles: a Split passes its input on, so both read the input.
        {"a Split writing two blobs, each into a convolution", F,
         [&](NetworkBuilder& b) {
             in(b);
             twoBlobs(b, "s", "Split", {"in"});
             conv(b, F, "a", "s1", 2, 60);
             conv(b, F, "b", "s2", 2, 120);
         },
         nullptr, twoConvolutionsOf(F, "in")},
    };

    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        setOptions(row.path);
        if (row.options)
            row.options();
        if (row.refusal) {
            try {
                compile(row.network);
                ADD_FAILURE() << "compiled";
            } catch (std::runtime_error const& e) {
                EXPECT_THAT(e.what(), HasSubstr(row.refusal));
            }
            continue;
        }
        try {
            auto const compiled = compile(row.network);
            auto const reference = compile(row.sameAs);
            auto const outputs = run(*compiled, row.path);
            EXPECT_FALSE(outputs.empty());
            EXPECT_EQ(outputs, run(*reference, row.path));
        } catch (std::exception const& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
