// Small layers and nodes for the kernel and quantisation filler tests, with
// the process-wide options and knobs restored around every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "Configuration.h"
#include "NNGraph.h"
#include "nnmodel/LayerAttrs.h"

class FillerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELM::CompileOptions::GetInstance().reset();
        Configuration::resetToDefaults();
    }
    void TearDown() override
    {
        QELM::CompileOptions::GetInstance().reset();
        Configuration::resetToDefaults();
    }

    QELM::CompileOptions& options() { return QELM::CompileOptions::GetInstance(); }

    // A convolution layer "conv1" reading "in" [1, in, 4, 4] and writing
    // "out" [1, out, 4, 4]; the caller fills the buffers.
    static std::shared_ptr<QELM::ConvAttr> convAttr(int out, int in, int kh, int kw, int group = 1)
    {
        auto a = std::make_shared<QELM::ConvAttr>();
        a->outputChannels = out;
        a->inputChannels = in;
        a->kernelSize = {kh, kw};
        a->group = group;
        return a;
    }

    // Owns the node; the node owns the layer.
    std::unique_ptr<QELM::NNGraphNode> node(std::shared_ptr<QELM::LayerAttr> attr, std::string const& type,
                                            std::vector<int> inShape = {1, 1, 4, 4},
                                            std::vector<int> outShape = {1, 1, 4, 4},
                                            std::string const& name = "conv1")
    {
        std::shared_ptr<QELM::NNLayer> layer;
        if (type == "Convolution" || type == "Deconvolution")
            layer = std::make_shared<QELM::NNConvLayer>(name, type, std::vector<std::string>{name + "_in"},
                                                        std::vector<std::string>{name + "_out"}, attr);
        else if (type == "Pooling")
            layer = std::make_shared<QELM::NNPoolLayer>(name, type, std::vector<std::string>{name + "_in"},
                                                        std::vector<std::string>{name + "_out"}, attr);
        else
            layer = std::make_shared<QELM::NNLayer>(name, type, std::vector<std::string>{name + "_in"},
                                                    std::vector<std::string>{name + "_out"}, attr);
        layer->_shapeMap[name + "_in"] = inShape;
        layer->_shapeMap[name + "_out"] = outShape;
        return std::make_unique<QELM::NNGraphNode>(layer, 1);
    }
};

// Every kernel value in O,I,H,W order, read through the view's `at`.
inline std::vector<int> kernelValues(NN::Kernel::View<signed char> const& view)
{
    std::vector<int> out;
    NN::Kernel::Shape const s = view.shape();
    for (unsigned o = 0; o < s.o; ++o)
        for (unsigned i = 0; i < s.i; ++i)
            for (unsigned h = 0; h < s.h; ++h)
                for (unsigned w = 0; w < s.w; ++w)
                    out.push_back(view.at(o, i, h, w));
    return out;
}
