// Small builders for network-model tests. Each layer writes one blob named
// after the layer unless told otherwise.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "LogCapture.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace nnmodel_test {

using QELM::NNLayer;
using QELM::NNNetwork;
using Names = std::vector<std::string>;
using Shape = std::vector<int>;

inline std::shared_ptr<NNLayer> makeLayer(std::string const& name, std::string const& type, Names inputs,
                                          Names outputs = {})
{
    if (outputs.empty())
        outputs = {name};
    return std::make_shared<NNLayer>(name, type, std::move(inputs), std::move(outputs),
                                     std::make_shared<QELM::BasicAttr>());
}

inline Names namesOf(std::vector<std::shared_ptr<NNLayer>> const& layers)
{
    Names out;
    for (auto const& l : layers)
        out.push_back(l->getName());
    return out;
}

// Compile options are process-wide: every test starts from the defaults.
class NNModelTest : public ::testing::Test {
protected:
    void SetUp() override { QELM::CompileOptions::GetInstance().reset(); }
    void TearDown() override { QELM::CompileOptions::GetInstance().reset(); }

    std::shared_ptr<NNLayer> add(std::string const& name, std::string const& type, Names inputs,
                                 Names outputs = {})
    {
        auto layer = makeLayer(name, type, std::move(inputs), std::move(outputs));
        net.addLayer(layer);
        return layer;
    }
    NNLayer& at(std::string const& name) { return *net.layerMap().at(name); }

    NNNetwork net;
};

} // namespace nnmodel_test
