// Small layers and nodes for the kernel and quantisation filler tests; the
// nodes come from the shared builder's detachedNode.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "NNGraph.h"
#include "NetworkBuilder.h"
#include "nnmodel/LayerAttrs.h"

class FillerTest : public ::testing::Test {
protected:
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

    // A lone node around one layer "conv1" (by default) reading one blob of
    // `inShape` and writing one of `outShape`; the node owns the layer.
    static std::unique_ptr<QELM::NNGraphNode> node(std::shared_ptr<QELM::LayerAttr> attr, std::string const& type,
                                                   std::vector<int> inShape = {1, 1, 4, 4},
                                                   std::vector<int> outShape = {1, 1, 4, 4},
                                                   std::string const& name = "conv1")
    {
        return test_support::detachedNode(name, type, {inShape}, outShape, std::move(attr));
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
