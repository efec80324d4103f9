// Shared state of the validation checks: one family of checks per file.
#pragma once

#include <string>
#include <vector>

#include "nnmodel/NNNetwork.h"

namespace QELM {
namespace validation {

class Report {
public:
    explicit Report(NNNetwork const& network);

    NNNetwork const& network() const { return _network; }
    void layerProblem(NNLayer const& layer, std::string const& text);
    void problem(std::string const& text) { _problems.push_back(text); }
    std::vector<std::string>& problems() { return _problems; }

    // A blob's shape as the layer holds it, in stored order; empty when unknown.
    std::vector<int> storedShape(NNLayer const& layer, std::string const& blob) const;
    // The same as [N, C, H, W] (a 2-entry shape becomes [N, C, 1, 1]); empty
    // when the stored shape has neither 2 nor 4 entries.
    std::vector<int> nchwShape(NNLayer const& layer, std::string const& blob) const;
    bool nhwc() const { return _nhwc; }

private:
    NNNetwork const& _network;
    bool _nhwc;
    std::vector<std::string> _problems;
};

std::string formatInts(std::vector<int> const& values);

// Each family of checks reports into the one report.
void checkBlobShapes(Report& report, NNLayer const& layer);
void checkConvolution(Report& report, NNLayer const& layer);
void checkPooling(Report& report, NNLayer const& layer);
void checkEltwise(Report& report, NNLayer const& layer);
void checkReshape(Report& report, NNLayer const& layer);
void checkInnerProduct(Report& report, NNLayer const& layer);
void checkQuantisation(Report& report, NNLayer const& layer);
void checkOptions(Report& report);
void checkConcatenations(Report& report);

} // namespace validation
} // namespace QELM
