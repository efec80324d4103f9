// A float network compiled on the fixed-point path (input kind 0, SOC1,
// 8-bit data, prepared files read from a data path with
// FRONTEND_USE_QUANTIZED_INPUT off) and run by the executor, against the same
// network computed here in floating point. The fractional lengths come from
// the float value ranges over calibration inputs, as a calibration tool would
// derive them; each output value must lie within the bound those lengths
// allow, carried value by value through the network
// (docs/reference-checks.md, "Fixed-point networks").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "Configuration.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NetworkBuilder.h"
#include "NetworkFile.h"
#include "ReferenceExecutor.h"
#include "nnmodel/LayerAttrs.h"

namespace {

using test_support::NetworkBuilder;

// One image, C x H x W in that order.
struct Map {
    int c = 0, h = 0, w = 0;
    std::vector<double> v;
    Map() = default;
    Map(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(std::size_t(c_) * h_ * w_, 0.0) {}
    double& at(int k, int y, int x) { return v[(std::size_t(k) * h + y) * w + x]; }
    double at(int k, int y, int x) const { return v[(std::size_t(k) * h + y) * w + x]; }
};

// --- the network in floating point -------------------------------------------

struct ConvWeights {
    int out = 0, in = 0, k = 1, pad = 0;
    std::vector<float> w;  // O, I, k, k
    std::vector<float> b;  // O
    float weight(int o, int i, int y, int x) const { return w[((std::size_t(o) * in + i) * k + y) * k + x]; }
    double maxAbs(int o) const
    {
        double m = 0;
        for (std::size_t j = 0; j < std::size_t(in) * k * k; ++j)
            m = std::max(m, double(std::fabs(w[std::size_t(o) * in * k * k + j])));
        return m;
    }
};

Map convolve(Map const& x, ConvWeights const& cw)
{
    Map y(cw.out, x.h, x.w);  // stride 1, padding keeps the extents
    for (int o = 0; o < cw.out; ++o)
        for (int oy = 0; oy < x.h; ++oy)
            for (int ox = 0; ox < x.w; ++ox) {
                double acc = cw.b[o];
                for (int i = 0; i < cw.in; ++i)
                    for (int ky = 0; ky < cw.k; ++ky)
                        for (int kx = 0; kx < cw.k; ++kx) {
                            int const iy = oy + ky - cw.pad, ix = ox + kx - cw.pad;
                            if (iy >= 0 && iy < x.h && ix >= 0 && ix < x.w)
                                acc += x.at(i, iy, ix) * cw.weight(o, i, ky, kx);
                        }
                y.at(o, oy, ox) = acc;
            }
    return y;
}

Map relu(Map x)
{
    for (double& v : x.v)
        v = std::max(v, 0.0);
    return x;
}

Map pool2(Map const& x, bool average)
{
    Map y(x.c, x.h / 2, x.w / 2);
    for (int k = 0; k < x.c; ++k)
        for (int oy = 0; oy < y.h; ++oy)
            for (int ox = 0; ox < y.w; ++ox) {
                double const a = x.at(k, 2 * oy, 2 * ox), b = x.at(k, 2 * oy, 2 * ox + 1);
                double const c = x.at(k, 2 * oy + 1, 2 * ox), d = x.at(k, 2 * oy + 1, 2 * ox + 1);
                y.at(k, oy, ox) = average ? (a + b + c + d) / 4 : std::max({a, b, c, d});
            }
    return y;
}

Map concat(Map const& a, Map const& b)
{
    Map y(a.c + b.c, a.h, a.w);
    std::copy(a.v.begin(), a.v.end(), y.v.begin());
    std::copy(b.v.begin(), b.v.end(), y.v.begin() + static_cast<std::ptrdiff_t>(a.v.size()));
    return y;
}

Map add(Map a, Map const& b)
{
    for (std::size_t j = 0; j < a.v.size(); ++j)
        a.v[j] += b.v[j];
    return a;
}

// A fully connected layer as a convolution whose window is its whole input.
ConvWeights asWholeWindow(ConvWeights const& fc, Map const& x)
{
    ConvWeights cw = fc;
    cw.in = x.c;
    cw.k = x.h;  // square input
    return cw;
}

Map fullyConnected(Map const& x, ConvWeights const& fc)
{
    ConvWeights const cw = asWholeWindow(fc, x);
    Map y(cw.out, 1, 1);
    for (int o = 0; o < cw.out; ++o) {
        double acc = cw.b[o];
        for (int i = 0; i < x.c; ++i)
            for (int yy = 0; yy < x.h; ++yy)
                for (int xx = 0; xx < x.w; ++xx)
                    acc += x.at(i, yy, xx) * cw.weight(o, i, yy, xx);
        y.at(o, 0, 0) = acc;
    }
    return y;
}

// in [1,3,8,8] → conv1 3x3 → relu1 → pool1 max 2x2 → conv2a 1x1 ‖ conv2b 3x3
// → cat [1,8,4,4] → conv3 1x1; add = conv3 + cat → pool2 average 2x2 → fc 6.
struct Weights {
    ConvWeights conv1, conv2a, conv2b, conv3, fc;
};

using Tensors = std::map<std::string, Map>;

Tensors forward(Map const& in, Weights const& w)
{
    Tensors t;
    t["in"] = in;
    t["conv1"] = convolve(in, w.conv1);
    t["relu1"] = relu(t["conv1"]);
    t["pool1"] = pool2(t["relu1"], false);
    t["conv2a"] = convolve(t["pool1"], w.conv2a);
    t["conv2b"] = convolve(t["pool1"], w.conv2b);
    t["cat"] = concat(t["conv2a"], t["conv2b"]);
    t["conv3"] = convolve(t["cat"], w.conv3);
    t["add"] = add(t["conv3"], t["cat"]);
    t["pool2"] = pool2(t["add"], true);
    t["fc"] = fullyConnected(t["pool2"], w.fc);
    return t;
}

// Weights mostly positive, each output channel's absolute values summing to
// a gain of about 1 (different per channel, so that channels get different
// weight lengths): the worst case that the bound adds up stays close to what
// the values do, and the bound says something at the output.
ConvWeights randomWeights(std::mt19937& rng, int out, int in, int k, float gain = 1.f)
{
    ConvWeights cw;
    cw.out = out;
    cw.in = in;
    cw.k = k;
    cw.pad = k / 2;
    std::uniform_real_distribution<float> mostlyPositive(-0.3f, 1.f), unit(-1.f, 1.f);
    float const channelGains[] = {1.f, 0.6f, 0.8f, 1.2f};
    for (int o = 0; o < out; ++o) {
        std::vector<float> row;
        float sum = 0;
        for (int j = 0; j < in * k * k; ++j) {
            row.push_back(mostlyPositive(rng));
            sum += std::fabs(row.back());
        }
        for (float v : row)
            cw.w.push_back(v * gain * channelGains[o % 4] / sum);
    }
    for (int o = 0; o < out; ++o)
        cw.b.push_back(unit(rng) * 0.1f);
    return cw;
}

// --- fractional lengths --------------------------------------------------------

// 7 − ceil(log2(max|x|)), one lower where the largest value would round to
// 128, the one code int8 lacks: no value of the range saturates.
int fractionalLength(double maxAbs)
{
    if (maxAbs <= 0)
        return 7;
    int f = 7 - int(std::ceil(std::log2(maxAbs)));
    while (std::round(std::ldexp(maxAbs, f)) > 127)
        --f;
    return f;
}

double maxAbs(std::vector<Tensors> const& runs, std::string const& name)
{
    double m = 0;
    for (Tensors const& t : runs)
        for (double v : t.at(name).v)
            m = std::max(m, std::fabs(v));
    return m;
}

// What a calibration derives for one convolution or fully connected layer.
struct LayerLengths {
    int fx = 0, fy = 0;
    std::vector<int> fw;  // per output channel
    int shift(int o) const { return fx + fw[o] - fy; }
};

struct Calibration {
    std::map<std::string, int> tensor;  // fractional length of every tensor
    std::map<std::string, LayerLengths> layer;
};

std::vector<int> weightLengths(ConvWeights const& cw)
{
    std::vector<int> fw;
    for (int o = 0; o < cw.out; ++o)
        fw.push_back(fractionalLength(cw.maxAbs(o)));
    return fw;
}

// Each tensor's length from its range; a layer's output is made coarser
// where its shift would go negative (the shift is an unsigned byte), and the
// two producers of the concatenation write the concatenation's length.
Calibration calibrate(std::vector<Tensors> const& runs, Weights const& w)
{
    Calibration c;
    auto range = [&](std::string const& name) { return fractionalLength(maxAbs(runs, name)); };
    auto layer = [&](std::string const& name, ConvWeights const& cw, int fx) {
        LayerLengths& l = c.layer[name];
        l.fx = fx;
        l.fw = weightLengths(cw);
        return fx + *std::min_element(l.fw.begin(), l.fw.end());
    };

    c.tensor["in"] = range("in");
    int const conv1Finest = layer("conv1", w.conv1, c.tensor["in"]);
    c.tensor["conv1"] = c.tensor["relu1"] = c.tensor["pool1"] = std::min(range("conv1"), conv1Finest);
    int const aFinest = layer("conv2a", w.conv2a, c.tensor["pool1"]);
    int const bFinest = layer("conv2b", w.conv2b, c.tensor["pool1"]);
    c.tensor["conv2a"] = c.tensor["conv2b"] = c.tensor["cat"] = std::min({range("cat"), aFinest, bFinest});
    int const conv3Finest = layer("conv3", w.conv3, c.tensor["cat"]);
    c.tensor["conv3"] = std::min(range("conv3"), conv3Finest);
    c.tensor["add"] = c.tensor["pool2"] = range("add");
    int const fcFinest = layer("fc", w.fc, c.tensor["pool2"]);
    c.tensor["fc"] = std::min(range("fc"), fcFinest);
    for (auto& [name, l] : c.layer)
        l.fy = c.tensor[name];
    return c;
}

// --- prepared files --------------------------------------------------------------

void writeBytes(std::filesystem::path const& path, std::vector<int> const& values)
{
    std::ofstream out(path, std::ios::binary);
    for (int v : values) {
        char const b = static_cast<char>(static_cast<int8_t>(v));
        out.write(&b, 1);
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The files the fixed-point fillers read with the data path set: output,
// input-0, weight and bias fractional lengths and shifts, named after the
// layer.
void writePreparedFiles(std::filesystem::path const& dir, NetworkBuilder& b, Calibration const& c)
{
    auto const& net = b.network();
    for (auto const& layerPtr : net.layers()) {
        QELM::NNLayer const& layer = *layerPtr;
        std::string const& name = layer.getName();
        std::vector<int> const out = b.shapeOf(name);
        int const outChannels = out.at(1);
        writeBytes(dir / (name + "_out_fl.bin"), std::vector<int>(outChannels, c.tensor.at(name)));
        if (!layer.getInputs().empty()) {
            std::string const& first = layer.getInputs()[0];
            writeBytes(dir / (name + "_in_fl.bin"), std::vector<int>(b.shapeOf(first).at(1), c.tensor.at(first)));
        }
        auto const found = c.layer.find(name);
        if (found == c.layer.end())
            continue;
        LayerLengths const& l = found->second;
        std::vector<int> const in = b.shapeOf(layer.getInputs()[0]);
        // One weight length per (output, input) channel pair, index i + I·o
        // (a fully connected layer's input channels count as I).
        std::vector<int> weightFl, biasFl, shifts;
        int const I = in.at(1);
        for (int o = 0; o < outChannels; ++o)
            for (int i = 0; i < I; ++i)
                weightFl.push_back(l.fw[o]);
        for (int o = 0; o < outChannels; ++o) {
            biasFl.push_back(l.fx + l.fw[o]);
            shifts.push_back(l.shift(o));
        }
        writeBytes(dir / (name + "_weight_fl.bin"), weightFl);
        writeBytes(dir / (name + "_bias_fl.bin"), biasFl);
        writeBytes(dir / (name + "_shift.bin"), shifts);
    }
}

// --- the network as the compiler gets it -----------------------------------------

void convLayer(NetworkBuilder& b, std::string const& name, std::string const& input, ConvWeights const& cw)
{
    std::vector<int> out = b.shapeOf(input);
    out.at(1) = cw.out;
    auto layer = b.conv(name, {input}, out);
    auto& attr = test_support::attrOf<QELM::ConvAttr>(*layer);
    attr.inputChannels = cw.in;
    attr.kernelSize = {cw.k, cw.k};
    attr.padType = "SAME";
    attr.pads = {cw.pad, cw.pad, cw.pad, cw.pad};
    attr.kernelBlob = name + "/weights";
    attr.biasBlob = name + "/bias";
    attr.floatWeights = std::make_shared<std::vector<float>>(cw.w);
    attr.floatBiases = std::make_shared<std::vector<float>>(cw.b);
}

void buildNetwork(NetworkBuilder& b, Weights const& w)
{
    b.input("in", {1, 3, 8, 8});
    convLayer(b, "conv1", "in", w.conv1);
    b.relu("relu1", {"conv1"});
    b.pool("pool1", {"relu1"}, {1, 4, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2}, "MaxPool");
    convLayer(b, "conv2a", "pool1", w.conv2a);
    convLayer(b, "conv2b", "pool1", w.conv2b);
    b.concat("cat", {"conv2a", "conv2b"}, {1, 8, 4, 4});
    convLayer(b, "conv3", "cat", w.conv3);
    b.eltwise("add", {"conv3", "cat"});
    b.pool("pool2", {"add"}, {1, 8, 2, 2}, {1, 1, 2, 2}, {1, 1, 2, 2}, "AvgPool");
    auto fc = b.innerProduct("fc", {"pool2"}, w.fc.out);
    auto& attr = test_support::attrOf<QELM::InnerProductAttr>(*fc);
    attr.biasTerm = true;
    attr.floatWeights = std::make_shared<std::vector<float>>(w.fc.w);
    attr.floatBiases = std::make_shared<std::vector<float>>(w.fc.b);
}

// --- the bound ---------------------------------------------------------------------

// Largest |NPU − float| per value of every tensor (docs/reference-checks.md).
Map convolutionBound(Map const& x, Map const& ex, ConvWeights const& cw, LayerLengths const& l)
{
    Map e(cw.out, x.h, x.w);
    for (int o = 0; o < cw.out; ++o) {
        double const weightStep = std::ldexp(0.5, -l.fw[o]);
        double const biasStep = std::ldexp(0.5, -(l.fx + l.fw[o]));
        double const outputStep = l.shift(o) > 0 ? std::ldexp(0.5, -l.fy) : 0.0;
        for (int oy = 0; oy < e.h; ++oy)
            for (int ox = 0; ox < e.w; ++ox) {
                double d = biasStep;
                for (int i = 0; i < cw.in; ++i)
                    for (int ky = 0; ky < cw.k; ++ky)
                        for (int kx = 0; kx < cw.k; ++kx) {
                            int const iy = oy + ky - cw.pad, ix = ox + kx - cw.pad;
                            if (iy < 0 || iy >= x.h || ix < 0 || ix >= x.w)
                                continue;
                            double const xv = std::fabs(x.at(i, iy, ix)), xe = ex.at(i, iy, ix);
                            d += (xv + xe) * weightStep + std::fabs(cw.weight(o, i, ky, kx)) * xe;
                        }
                e.at(o, oy, ox) = d + outputStep;
            }
    }
    return e;
}

Map poolBound(Map const& ex, bool average, int f)
{
    Map e(ex.c, ex.h / 2, ex.w / 2);
    for (int k = 0; k < ex.c; ++k)
        for (int oy = 0; oy < e.h; ++oy)
            for (int ox = 0; ox < e.w; ++ox) {
                double const a = ex.at(k, 2 * oy, 2 * ox), b = ex.at(k, 2 * oy, 2 * ox + 1);
                double const c = ex.at(k, 2 * oy + 1, 2 * ox), d = ex.at(k, 2 * oy + 1, 2 * ox + 1);
                e.at(k, oy, ox) = average ? (a + b + c + d) / 4 + std::ldexp(0.5, -f) : std::max({a, b, c, d});
            }
    return e;
}

Map addBound(Map e0, Map const& e1, int f0, int f1, int fy)
{
    double const outputStep = fy < std::max(f0, f1) ? std::ldexp(0.5, -fy) : 0.0;
    for (std::size_t j = 0; j < e0.v.size(); ++j)
        e0.v[j] += e1.v[j] + outputStep;
    return e0;
}

// Bound of every value of the network's output for one input.
Map outputBound(Tensors const& t, Weights const& w, Calibration const& c)
{
    Map eIn = t.at("in");
    for (double& v : eIn.v)
        v = std::ldexp(0.5, -c.tensor.at("in"));
    Map const e1 = convolutionBound(t.at("in"), eIn, w.conv1, c.layer.at("conv1"));  // ReLU only shrinks it
    Map const eP1 = poolBound(e1, false, c.tensor.at("pool1"));
    Map const eCat = concat(convolutionBound(t.at("pool1"), eP1, w.conv2a, c.layer.at("conv2a")),
                            convolutionBound(t.at("pool1"), eP1, w.conv2b, c.layer.at("conv2b")));
    Map const e3 = convolutionBound(t.at("cat"), eCat, w.conv3, c.layer.at("conv3"));
    Map const eAdd = addBound(e3, eCat, c.tensor.at("conv3"), c.tensor.at("cat"), c.tensor.at("add"));
    Map const eP2 = poolBound(eAdd, true, c.tensor.at("pool2"));
    return convolutionBound(t.at("pool2"), eP2, asWholeWindow(w.fc, t.at("pool2")), c.layer.at("fc"));
}

// --- the test ----------------------------------------------------------------------

TEST(FixedPointNetwork, CompiledGraphStaysWithinTheFractionalLengthsBoundOfTheFloatNetwork)
{
    std::mt19937 rng(20261213);
    Weights w;
    w.conv1 = randomWeights(rng, 4, 3, 3);
    // Even halves: on SOC1 a concatenation takes even channel counts.
    w.conv2a = randomWeights(rng, 4, 4, 1);
    w.conv2b = randomWeights(rng, 4, 4, 3);
    // A larger gain puts conv3 at another fractional length than the
    // concatenation: the add has to bring its inputs together.
    w.conv3 = randomWeights(rng, 8, 8, 1, 3.f);
    w.fc = randomWeights(rng, 6, 8 * 2 * 2, 1);

    // Calibration inputs, which are also the inputs compared: every value
    // then lies inside its tensor's range and nothing saturates.
    std::vector<Map> inputs;
    std::uniform_real_distribution<double> pixel(-0.25, 1.0);
    for (int n = 0; n < 4; ++n) {
        Map in(3, 8, 8);
        for (double& v : in.v)
            v = pixel(rng);
        inputs.push_back(in);
    }
    std::vector<Tensors> runs;
    for (Map const& in : inputs)
        runs.push_back(forward(in, w));
    Calibration const c = calibrate(runs, w);
    for (auto const& [name, l] : c.layer)
        for (std::size_t o = 0; o < l.fw.size(); ++o)
            ASSERT_TRUE(l.shift(int(o)) >= 0 && l.shift(int(o)) <= 62) << name << " channel " << o;

    test_support::TempDir dir;
    NetworkBuilder b;
    buildNetwork(b, w);
    writePreparedFiles(dir.path(), b, c);

    QELM::CompileOptions& options = QELM::CompileOptions::GetInstance();
    options.framework = "qtensorflow";
    options.inputKind = 0;
    options.socType = 1;
    options.dataBitWidth = 8;
    options.dataPath = dir.path().string();
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = false;
    QELM::Compilation compilation;
    NPU::Code code;
    {
        LogCapture quiet(Logging::kOff);
        ASSERT_EQ(compilation.run(code, &b.network()), QELM::Compilation::kSuccess) << compilation.backendError();
    }

    QELM::Reference::Executor const executor(*compilation.cgObject(), QELM::Reference::Arithmetic::FixedPoint8);
    ASSERT_EQ(executor.numInputs(), 1u);
    ASSERT_EQ(executor.inputShape(0), NN::Feature::Shape(1, 3, 8, 8));
    ASSERT_EQ(executor.numOutputs(), 1u);
    ASSERT_EQ(executor.outputShape(0).s1, 6u);

    int const fIn = c.tensor.at("in"), fOut = c.tensor.at("fc");
    double worst = 0, widest = 0, largest = 0;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        QELM::Reference::Tensor in{executor.inputShape(0), {}};
        for (double v : inputs[n].v)
            in.values.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::round(std::ldexp(v, fIn)))));
        std::vector<uint8_t> const out = executor.run({in}).at(0).values;
        Map const& expected = runs[n].at("fc");
        Map const bound = outputBound(runs[n], w, c);
        ASSERT_EQ(out.size(), expected.v.size());
        for (std::size_t o = 0; o < out.size(); ++o) {
            double const got = std::ldexp(double(static_cast<int8_t>(out[o])), -fOut);
            double const diff = std::fabs(got - expected.v[o]);
            EXPECT_LE(diff, bound.v[o] + 1e-12) << "input " << n << ", output " << o << ": " << got << " for "
                                                << expected.v[o];
            worst = std::max(worst, diff);
            widest = std::max(widest, bound.v[o]);
            largest = std::max(largest, std::fabs(expected.v[o]));
        }
    }
    // A bound as wide as the outputs themselves would let anything pass.
    EXPECT_LT(widest, largest / 4) << "the fractional lengths allow too little precision to check anything";
    std::cout << "[ fixed point ] largest |NPU - float| " << worst << ", largest bound " << widest
              << ", largest |output| " << largest << "\n";
}

} // namespace
