// Which activation records qelmc's default output leaves out, on whole
// compiles of the tiny network whose conv1 a hook gives another activation
// and output quantisation before translation.
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogSummary.h"
#include "NNGraph.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "ResolvedRecords.h"
#include "nnmodel/LayerAttrs.h"

namespace {

using QELM::NNGraph;
using QELM::NNGraphNode;

// One compile setting: the activation type and fused code the hook forces onto conv1, conv1's
// single output scale and zero point, the SOC type, and the exact text the default output must
// print once resolved records are left out. Because conv1 writes the only activation record, an
// empty string means that record was left out.
struct Case {
    char const* what;
    QELM::NodeLayerType activation;
    int ownCode;  // the fused code conv1's layer carries
    // With zero point 0 the quantised output spans 0 to 255 * scale. For example, 6/255 gives
    // 0..6, 0.01 gives 0..2.55, and 0.05 gives 0..12.75, as the case names say.
    float scale;
    unsigned int zeroPoint;
    // Written into the CompileOptions singleton before each compile and passed again to
    // resolvedActivationRecords.
    unsigned int soc;
    std::string shown;  // what the default output shows
};

TEST(ResolvedRecordsTest, OnlyRecordsOfActivationsTheClampComputesAreLeftOut)
{
    Case const cases[] = {
        {"ReLU6 over 0..6 on SOC1", QELM::LT_ReLU6, 3, 6.0f / 255, 0, 1, ""},
        {"ReLU6 over 0..2.55 on SOC0", QELM::LT_ReLU6, 3, 0.01f, 0, 0, ""},
        {"ReLU6 over 0..12.75 on SOC1", QELM::LT_ReLU6, 3, 0.05f, 0, 1, "Unsupported FusedActivation type\n"},
        {"ReLU6 at zero point 3 on SOC0", QELM::LT_ReLU6, 3, 6.0f / 255, 3, 0,
         "FusedActivationNone: ACTIVATION_TYPE_LUT\n"},
        {"ReLU at zero point 0 on SOC0", QELM::LT_ReLU, 1, 0.05f, 0, 0, ""},
        {"ReLU at zero point 1 on SOC0", QELM::LT_ReLU, 1, 0.05f, 1, 0, "FusedActivationNone: ACTIVATION_TYPE_LUT\n"},
        {"none merged, none carried", QELM::LT_Unknown, 0, 0.05f, 0, 2, ""},
        {"none merged, a ReLU carried", QELM::LT_Unknown, 1, 0.05f, 0, 2, "No FusedActivation type\n"},
    };
    // Dumped once and reimported on every pass, so each compile starts from an untouched graph
    // even though the hook rewrites conv1.
    std::string const text = test_support::tinyNetwork().dump();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto network = qelm::netjson::importText(text, "tiny.json", ".");
        // CompileOptions is a process-wide instance, so this SOC type stays set after the loop.
        QELM::CompileOptions::GetInstance().socType = c.soc;
        std::ostringstream shown;
        qelm::qelmc::LogPresenter logs(Logging::kMaxLevel, shown);
        qelm::qelmc::installLogPresenter(logs, Logging::kMaxLevel);
        QELM::Compilation compilation;
        // The hook sets the node's activation type and the layer's own fused code separately, so
        // the two can disagree. In the last case nothing is merged but the layer still carries a
        // ReLU code.
        compilation.setAfterFillersHook([&c](NNGraph& graph) {
            for (NNGraphNode* node : *graph.finalLinearNodes())
                if (node->attr().layer() && node->attr().layer()->getName() == "conv1") {
                    node->attr().setActivationType(c.activation);
                    auto* conv = dynamic_cast<QELM::ConvAttr*>(node->attr().layer()->getAttr().get());
                    // An ASSERT inside the lambda returns only from the lambda, so the test fails
                    // but the compile still goes on.
                    ASSERT_NE(conv, nullptr);
                    conv->fusedActivation = c.ownCode;
                    conv->outputScales = {c.scale};
                    conv->outputZeroPoints = {c.zeroPoint};
                }
        });
        NPU::Code code;
        ASSERT_EQ(compilation.run(code, network.get()), QELM::Compilation::kSuccess);
        std::vector<std::string> const records = logs.activationRecords();
        ASSERT_EQ(records.size(), 1u) << "conv1 writes the only activation record";
        // resolvedActivationRecords gives one flag per record; leaveOut drops the flagged ones
        // before flush writes what is left into shown.
        logs.leaveOut(qelm::qelmc::resolvedActivationRecords(*compilation.graph(), records, true, c.soc));
        logs.flush();
        // The sink is detached before logs goes out of scope at the end of the iteration.
        Logging::setSink(nullptr);
        EXPECT_EQ(shown.str(), c.shown);

        // Records that do not pair up with the convolutions resolve nothing.
        std::vector<std::string> extra = records;
        extra.push_back(records.front());
        // The result keeps one flag per record passed in, here two, both false.
        EXPECT_EQ(qelm::qelmc::resolvedActivationRecords(*compilation.graph(), extra, true, c.soc),
                  std::vector<bool>(2, false));
    }
}

} // namespace
