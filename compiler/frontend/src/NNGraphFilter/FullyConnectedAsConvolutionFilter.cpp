// On the quantised path a fully connected layer becomes a convolution: the
// FC operation's record has no slope and no zero points, while a convolution
// whose window covers the whole input (1x1 on a flattened input, H x W VALID
// on a spatial one) computes the same sum and requantises it. The weights
// need no reordering: a model flattens the input in the order its kernel
// layout names (H, W, C for O,H,W,I kernels; C, H, W for O,I,H,W).
#include "NNGraphFilter.h"

#include <stdexcept>

#include "NNGraph.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

[[noreturn]] void refuse(NNGraphNode const& node, std::string const& problem)
{
    throw std::runtime_error("FullyConnectedAsConvolutionFilter: layer '" + node.graphName() +
                             "' (InnerProduct): " + problem);
}

} // namespace

bool FullyConnectedAsConvolutionFilter::needsFilter(NNGraphNode const& node) const
{
    return node.attr().type() == LT_InnerProduct;
}

void FullyConnectedAsConvolutionFilter::doFilter(std::shared_ptr<NNGraph> const&, VectorNodes_t& candidates)
{
    for (NNGraphNode* node : candidates) {
        working(node);
        std::shared_ptr<NNLayer> const& fcLayer = node->attr().layer();
        auto const* fc = fcLayer ? dynamic_cast<InnerProductAttr const*>(fcLayer->getAttr().get()) : nullptr;
        if (fc == nullptr)
            refuse(*node, "no fully connected parameters");
        if (!fc->weights)
            refuse(*node, "no quantised weights");
        if (fcLayer->getInputs().size() != 1 || fcLayer->getOutputs().size() != 1)
            refuse(*node, "expected one input and one output");
        if (fc->input.scales.empty() || fc->output.scales.empty() || fc->weight.scales.empty())
            refuse(*node, "input, weight or output scale missing");
        if (fc->biasTerm && !fc->biases)
            refuse(*node, "bias term set but no bias values");

        std::vector<int> const in = fcLayer->getInputShape(0);   // N, C, H, W
        std::vector<int> const out = fcLayer->getOutputShape(0);  // N, O, 1, 1
        int const outputs = fc->outputCount;
        if (in.size() != 4 || out.size() != 4 || in[0] != 1 || out[1] != outputs || out[2] != 1 || out[3] != 1)
            refuse(*node, "only a batch of one with a [1, outputs] result is supported");
        std::size_t const inputs = std::size_t(in[1]) * in[2] * in[3];
        if (fc->weights->size() != std::size_t(outputs) * inputs)
            refuse(*node, std::to_string(fc->weights->size()) + " weights do not fit " + std::to_string(outputs) +
                              " outputs of " + std::to_string(inputs) + " inputs");
        if (fc->biasTerm && fc->biases->size() != std::size_t(outputs))
            refuse(*node, std::to_string(fc->biases->size()) + " biases for " + std::to_string(outputs) + " outputs");

        auto conv = std::make_shared<ConvAttr>();
        conv->kernelSize = {in[2], in[3]};
        conv->inputChannels = in[1];
        conv->outputChannels = outputs;
        conv->opName = "Conv2D";
        conv->padType = "VALID";
        conv->kernelBlob = fcLayer->getName() + "/weights";
        if (fc->biasTerm)
            conv->biasBlob = fcLayer->getName() + "/bias";
        conv->weights = fc->weights;
        conv->biases = fc->biases;
        conv->inputScales = fc->input.scales;
        conv->inputZeroPoints = fc->input.zeroPoints;
        conv->weightScales = fc->weight.scales;
        conv->weightZeroPoints = fc->weight.zeroPoints;
        conv->outputScales = fc->output.scales;
        conv->outputZeroPoints = fc->output.zeroPoints;
        conv->biasScales = fc->bias.scales;
        conv->biasZeroPoints = fc->bias.zeroPoints;
        conv->fusedActivation = fc->fusedActivation;

        auto layer = std::make_shared<NNLayer>(fcLayer->getName(), "Convolution", fcLayer->getInputs(),
                                               fcLayer->getOutputs(), conv);
        layer->getShapeMap() = fcLayer->getShapeMap();
        NNGraphAttribute attr(layer);
        attr.setFramework(node->attr().framework());
        attr.setFlags(node->attr().flags());
        node->attr() = attr;
    }
}

void FullyConnectedAsConvolutionFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " becomes a convolution over its whole input");
}

} // namespace QELM
