// The TFLite importer on the shared real models; skipped when they are absent.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "SharedData.h"
#include "TfliteImporter.h"
#include "nnmodel/LayerAttrs.h"

using QELM::tflite::ImportError;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

std::string const kModels = std::string(QELM_SHARED_DIR) + "/models/";
std::string const kMobilenet = kModels + "mobilenet_v1_0.25_128_quant.tflite";
std::string const kSplitConcat = kModels + "split_concat.tflite";

class TfliteSharedModel : public testing::Test {};

TEST_F(TfliteSharedModel, MobilenetImportsEveryOperatorAndLeavesSoftmaxToTheHost)
{
    QELM_NEED_SHARED(kMobilenet);
    LogCapture log;
    auto const r = QELM::tflite::importFile(kMobilenet);
    EXPECT_TRUE(log.contains("imported 31 operators and 1 input layer"));

    auto const& layers = r.network->layers();
    // 31 operators and the input; the [1,1,1,1001] -> [1,1001] reshape is merged away.
    ASSERT_EQ(layers.size(), 31u);
    int conv = 0, depthwise = 0, pool = 0;
    for (auto const& l : layers) {
        if (auto* a = dynamic_cast<QELM::ConvAttr*>(l->getAttr().get()))
            ++(a->group > 1 ? depthwise : conv);
        pool += l->getType() == "Pooling";
    }
    EXPECT_EQ(conv, 15);
    EXPECT_EQ(depthwise, 13);
    EXPECT_EQ(pool, 1);
    EXPECT_EQ(layers.front()->getType(), "Input");
    EXPECT_THAT(layers.front()->getShapeMap().at("input"), ElementsAre(1, 128, 128, 3));

    // Op 0: 128x128, 3x3, stride 2, SAME: total padding 1, after the image.
    auto* first = dynamic_cast<QELM::ConvAttr*>(layers[1]->getAttr().get());
    ASSERT_NE(first, nullptr);
    EXPECT_THAT(first->pads, ElementsAre(0, 1, 0, 1));
    EXPECT_THAT(first->inputScales, ElementsAre(0.0078125f));
    EXPECT_THAT(first->inputZeroPoints, ElementsAre(128u));
    ASSERT_NE(first->weights, nullptr);
    EXPECT_EQ(first->weights->size(), 8u * 3 * 3 * 3);

    ASSERT_EQ(r.hostLayers.size(), 1u);
    EXPECT_EQ(layers.back()->getType(), "Softmax");
    EXPECT_EQ(r.hostLayers[0], layers.back()->getName());
    auto const& options = QELM::CompileOptions::GetInstance();
    auto const logits = r.network->layerMap().at(options.intermediateOutputName);
    auto* head = dynamic_cast<QELM::ConvAttr*>(logits->getAttr().get());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->outputChannels, 1001);
    EXPECT_THAT(layers.back()->getInputs(), ElementsAre(logits->getName()));

    EXPECT_EQ(options.framework, "qtensorflow");
    EXPECT_EQ(options.inputKind, 1u);
    EXPECT_EQ(options.quantizationMode, 3u);
}

// The imported network is one the compiler takes: it names the 1001-channel
// convolution as the output the host's softmax reads.
TEST_F(TfliteSharedModel, MobilenetCompiles)
{
    QELM_NEED_SHARED(kMobilenet);
    LogCapture quiet(Logging::kOff);
    auto const r = QELM::tflite::importFile(kMobilenet);
    QELM::Compilation compilation;
    NPU::Code code;
    EXPECT_EQ(compilation.run(code, r.network.get()), QELM::Compilation::kSuccess);
    EXPECT_FALSE(code.listing.empty());
}

// SPLIT maps onto one copying 1x1 convolution per output that something
// reads; tests/differential runs it.
TEST_F(TfliteSharedModel, SplitConcatImportsWithACopyingConvolutionPerSplitOutput)
{
    QELM_NEED_SHARED(kSplitConcat);
    LogCapture quiet(Logging::kOff);
    auto const r = QELM::tflite::importFile(kSplitConcat);
    int inputs = 0, concats = 0, copies = 0;
    for (auto const& l : r.network->layers()) {
        inputs += l->getType() == "Input";
        concats += l->getType() == "Concat";
        if (auto* a = dynamic_cast<QELM::ConvAttr*>(l->getAttr().get())) {
            ++copies;
            EXPECT_THAT(a->kernelSize, ElementsAre(1, 1));
            EXPECT_EQ(a->weightScales, std::vector<float>{1.0f});
            EXPECT_EQ(a->inputScales, a->outputScales);
            EXPECT_EQ(a->inputZeroPoints, a->outputZeroPoints);
        }
    }
    EXPECT_EQ(inputs, 3);
    EXPECT_EQ(concats, 2);
    EXPECT_EQ(copies, 6);  // every part is read: four are graph outputs, two feed the second concatenation
}

TEST_F(TfliteSharedModel, TruncatedMobilenetIsRefusedButTrailingBytesAreNot)
{
    QELM_NEED_SHARED(kMobilenet);
    std::ifstream in(kMobilenet, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The labels archive after the flatbuffer can lose a byte.
    EXPECT_NO_THROW(QELM::tflite::importBuffer(bytes.data(), bytes.size() - 1));
    EXPECT_THROW(QELM::tflite::importBuffer(bytes.data(), bytes.size() / 2), ImportError);
    EXPECT_THROW(QELM::tflite::importBuffer(bytes.data(), 100), ImportError);
}

TEST_F(TfliteSharedModel, MissingFileIsRefused)
{
    EXPECT_THROW(QELM::tflite::importFile(kModels + "no_such_model.tflite"), ImportError);
}

} // namespace
