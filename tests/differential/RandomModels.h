// Small random TFLite models for the differential test: chains of
// convolutions, depthwise convolutions and pools, optionally flattened to
// [1, N] at the end, with an input to run them on. uint8 models have
// per-tensor weights; int8 models have symmetric int8 weights with a scale
// per output channel, as post-training quantisers write them. Output quantisation is
// chosen from the values the layer actually produces on that input, so
// outputs spread over the byte range instead of saturating.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TfliteReference.h"
#include "TfliteWriter.h"

namespace tfref {

struct ModelWithInput {
    tflw::Model model;
    std::vector<uint8_t> input;  // NHWC, the model's own codes (int8 as its bytes)
    std::string description;     // one line per operator, for failure messages
};

// Builds a chain one operator at a time, tracking the current tensor's
// shape, quantisation and values (from the reference kernels).
class ChainBuilder {
public:
    ChainBuilder(uint32_t seed, int h, int w, int c, bool int8 = false);

    // Weights spread around their zero point by about `spread` / sqrt(window).
    void convolution(int outChannels, Window const& win, int8_t activation, double spread);
    void depthwise(Window const& win, int8_t activation, double spread);
    void pool(bool average, Window const& win, int8_t activation);
    void flatten();
    // MEAN over height and width, into the current quantisation or, with
    // `requantise`, one of its own; keep_dims false leaves [1, C], which ends
    // the chain.
    void mean(bool keepDims, bool requantise);
    // SPLIT along channels into `parts` (a divisor of the channels); part
    // `keep` continues the chain and the others are read by nothing.
    void split(int parts, int keep);
    // A QUANTIZE mid-graph into another scale and zero point of the same type.
    void quantize();
    // A QUANTIZE into this quantisation and type; later layers take its type.
    void quantize(float scale, int32_t zp, bool int8);
    // The input's quantisation, before the first operator (its codes stay).
    void inputQuantisation(float scale, int32_t zp);

    // The current tensor, to be added back later (ResidualModels.cpp).
    struct Mark {
        int32_t tensor = 0;
        Tensor values;
        float scale = 0;
        int32_t zp = 0;
    };
    Mark mark() const { return Mark{_tensor, _cur, _scale, _zp}; }
    // ADD of the marked tensor and the current one (same extents), into an
    // output quantisation of its own chosen from the sums.
    void addResidual(Mark const& block, int8_t activation);
    // FULLY_CONNECTED over the whole current tensor, to [1, outputs].
    void fullyConnected(int outputs, int8_t activation, double spread);

    int height() const { return _cur.h; }
    int width() const { return _cur.w; }
    int channels() const { return _cur.c; }
    float scale() const { return _scale; }
    std::mt19937& rng() { return _rng; }
    // Clamped outputs always get the range a converter gives them (zero point
    // 0, RELU6 within 6/255), so that every layer of a deep model compiles.
    void converterRangesOnly() { _converterRangesOnly = true; }

    ModelWithInput finish();

private:
    int32_t addOutput(std::vector<int32_t> shape, float scale, int32_t zp);
    // Picks an output scale and zero point for these accumulators and sets
    // the weight scale so that the requantisation multiplier maps their
    // spread onto roughly a byte.
    void requantizeInto(tflw::Operator op, int32_t weights, Accumulators const& acc, int8_t activation);
    std::vector<uint8_t> randomWeights(std::size_t count, int32_t zp, double spread);
    std::vector<int32_t> randomBias(std::size_t count, double spread);

    Range codes() const { return typeRange(_int8); }
    // A scale 0.5 to 1.25 times finer or coarser than the current one and a
    // zero point that keeps the current values inside the codes.
    std::pair<float, int32_t> nearbyQuantisation();

    std::mt19937 _rng;
    bool _int8 = false;
    bool _converterRangesOnly = false;
    tflw::Model _m;
    std::vector<uint8_t> _input;
    std::string _description;
    int32_t _tensor = 0;  // current tensor
    Tensor _cur;
    float _scale = 0;
    int32_t _zp = 0;
};

// A random chain of one to four layers; the same seed gives the same model.
ModelWithInput randomModel(uint32_t seed, bool int8 = false);

// Shaped like a MobileNet v2: a stem convolution, one or two inverted
// residual blocks (1x1 expand + RELU6, 3x3 depthwise + RELU6, 1x1 project,
// ADD of the block input at another scale and zero point), a global average
// pool and a FULLY_CONNECTED head; the same seed gives the same model.
ModelWithInput residualModel(uint32_t seed, bool int8 = false);

// One layer on an exact input: a 1x1 convolution added back to the input, or
// a FULLY_CONNECTED layer; their bounds are a step or less almost everywhere.
ModelWithInput shallowResidualModel(uint32_t seed);

} // namespace tfref
