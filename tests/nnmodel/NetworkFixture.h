// Network-model tests build their networks with the shared NetworkBuilder;
// `net` is the network under test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CompileOptions.h"
#include "LogCapture.h"
#include "NetworkBuilder.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace nnmodel_test {

using QELM::NNLayer;
using QELM::NNNetwork;
using test_support::makeLayer;
using test_support::Names;
using test_support::Shape;

inline Names namesOf(std::vector<std::shared_ptr<NNLayer>> const& layers)
{
    Names out;
    for (auto const& l : layers)
        out.push_back(l->getName());
    return out;
}

class NNModelTest : public ::testing::Test, public test_support::NetworkBuilder {
protected:
    NNNetwork& net = network();
};

} // namespace nnmodel_test
