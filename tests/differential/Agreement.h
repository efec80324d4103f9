// Whether a compiled random model agrees with the in-test TFLite reference:
// runs the compiled graph on the model's input and carries the bound of
// docs/reference-checks.md through the model from the slopes and rescales the
// compiler stored. Shared by the differential tests and the generated-model
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NPUGraph.h"
#include "RandomModels.h"

namespace tfref {

// The compiled graph's output for the model's input, in the model's order.
std::vector<uint8_t> execute(NPU::Graph::View const& graph, ModelWithInput const& m);

struct Outcome {
    int maxDifference = 0;
    int largestBound = 0;
    int beyond = 0;  // values beyond their bound
    std::size_t values = 0, tight = 0;  // output values; those bounded by one step or less
    std::string trace;
};

// Compares the graph's output with the reference's, value by value, against
// the derived bound.
Outcome compare(NPU::Graph::View const& graph, ModelWithInput const& m);

// The first operator whose fused clamp the NPU cannot apply on this SoC, by
// its output tensor's name, or empty: the compiler must refuse such a model.
std::string unappliableClamp(tflw::Model const& model, uint32_t soc);

} // namespace tfref
