// The memory cap must leave room for real models: every example and every
// shared model compiles charging no more than its cap, and the cap is the
// documented 4 x constants + 64 MiB. bench/peak_memory.sh sets the figures
// beside the process's peak resident size.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileBudget.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "ProcessStateGuard.h"
#include "SharedData.h"
#include "TfliteImporter.h"
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesWithExtension(fs::path const& dir, std::string const& extension)
{
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The model's own weight and bias bytes, counted here independently of capFor.
uint64_t constantBytes(QELM::NNNetwork const& network)
{
    uint64_t bytes = 0;
    auto add = [&](auto const& values) {
        if (values)
            bytes += values->size() * sizeof(values->front());
    };
    for (auto const& layer : network.layers()) {
        if (auto const* conv = dynamic_cast<QELM::ConvAttr const*>(layer->getAttr().get())) {
            add(conv->weights), add(conv->biases), add(conv->floatWeights), add(conv->floatBiases);
        } else if (auto const* fc = dynamic_cast<QELM::InnerProductAttr const*>(layer->getAttr().get())) {
            add(fc->weights), add(fc->biases), add(fc->floatWeights), add(fc->floatBiases);
        }
    }
    return bytes;
}

// Compiles the model and checks what it charged; false when the TFLite
// importer refuses the model (nothing is compiled, so there is nothing to
// measure).
bool compilesWithinItsCap(fs::path const& file)
{
    SCOPED_TRACE(file.string());
    ProcessStateGuard fresh;
    QELM::CompileOptions::GetInstance().reset();
    LogCapture quiet(Logging::kOff);
    std::shared_ptr<QELM::NNNetwork> network;
    if (file.extension() == ".tflite") {
        try {
            network = QELM::tflite::importFile(file.string()).network;
        } catch (QELM::tflite::ImportError const& e) {
            std::cout << file.filename().string() << ": not measured, the importer refuses it: " << e.what() << "\n";
            return false;
        }
    } else {
        network = QELM::netjson::importFile(file.string());
    }
    uint64_t const constants = constantBytes(*network);
    QELM::Compilation compilation;
    NPU::Code code;
    EXPECT_EQ(compilation.run(code, network.get()), QELM::Compilation::kSuccess);
    QELM::CompileBudget::Usage const usage = QELM::CompileBudget::lastCompile();
    EXPECT_EQ(usage.cap, 4 * constants + (uint64_t(64) << 20));
    // Every model here has a convolution, whose kernel is charged.
    EXPECT_GT(usage.spent, 0u);
    EXPECT_LE(usage.spent, usage.cap);
    std::cout << file.filename().string() << ": constants " << constants << " bytes, charged " << usage.spent
              << " of a cap of " << usage.cap << " bytes\n";
    return true;
}

TEST(MemoryCap, EveryExampleCompilesWithinItsCap)
{
    std::vector<fs::path> const examples = filesWithExtension(fs::path(QELM_SOURCE_DIR) / "examples", ".json");
    ASSERT_FALSE(examples.empty());
    for (fs::path const& file : examples)
        EXPECT_TRUE(compilesWithinItsCap(file));
}

TEST(MemoryCap, EverySharedModelCompilesWithinItsCap)
{
    fs::path const models = fs::path(QELM_SHARED_DIR) / "models";
    QELM_NEED_SHARED(models);
    std::vector<fs::path> const files = filesWithExtension(models, ".tflite");
    if (files.empty())
        QELM_SHARED_ABSENT("no .tflite model in " << models);
    // A model the importer does not take yet is named on the output; the
    // classifiers at least must be measured.
    int measured = 0;
    for (fs::path const& file : files)
        measured += compilesWithinItsCap(file);
    EXPECT_GE(measured, 2);
}

} // namespace
