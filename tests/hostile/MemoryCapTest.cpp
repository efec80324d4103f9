// The memory cap must leave room for real models: every example and every
// shared model compiles charging no more than its cap, and the cap is the
// documented 4 x constants + 64 MiB. bench/peak_memory.sh sets the figures
// beside the process's peak resident size.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileBudget.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "ProcessStateGuard.h"
#include "TfliteImporter.h"
#include "../tflite/SyntheticModels.h"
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
            network = qelm::tflite::importFile(file.string()).network;
        } catch (qelm::tflite::ImportError const& e) {
            std::cout << file.filename().string() << ": not measured, the importer refuses it: " << e.what() << "\n";
            return false;
        }
    } else {
        network = qelm::netjson::importFile(file.string());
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
    if (!fs::is_directory(models))
        GTEST_SKIP() << "the shared models are not available in " << models;
    std::vector<fs::path> const files = filesWithExtension(models, ".tflite");
    if (files.empty())
        GTEST_SKIP() << "no .tflite model in " << models;
    // A model the importer does not take yet is named on the output; the
    // classifiers at least must be measured.
    int measured = 0;
    for (fs::path const& file : files)
        measured += compilesWithinItsCap(file);
    EXPECT_GE(measured, 2);
}

// A chain of `count` RELUs over [1, 1, 1, channels]: a file of about a
// kilobyte and no constants, so its cap is the 64 MiB floor.
std::vector<uint8_t> reluChain(int count, int32_t channels)
{
    tflw::Model m;
    int32_t from = m.add(tflw::activation("input", {1, 1, 1, channels}));
    m.inputs = {from};
    for (int k = 0; k < count; ++k) {
        int32_t const to = m.add(tflw::activation("relu" + std::to_string(k), {1, 1, 1, channels}));
        m.operators.push_back(tflw::Operator{tflw::RELU, "", {from}, {to}, 0, {}});
        from = to;
    }
    m.outputs = {from};
    return tflw::write(m);
}

long residentBytes()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Biases, slopes, shifts and the other per-channel data of a layer grow with
// its channel count, not with the model's constants. The compile charges
// them before it allocates them: RELUs over millions of channels are refused
// naming a layer, and the compile's peak stays near the cap. Each compile
// runs in a child process, whose peak resident size is its own.
TEST(MemoryCap, PerChannelDataIsChargedBeforeItIsAllocated)
{
    struct Case {
        char const* what;
        int count;
        int32_t channels;
    } const cases[] = {
        {"one RELU over 2^24 channels", 1, 1 << 24},
        {"six RELUs over 2^21 channels", 6, 1 << 21},
    };
    uint64_t const cap = uint64_t(64) << 20;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> const file = reluChain(c.count, c.channels);
        EXPECT_LT(file.size(), 2048u);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        long const before = residentBytes();
        pid_t const pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string message = "compiled";
            try {
                QELM::CompileOptions::GetInstance().reset();
                LogCapture quiet(Logging::kOff);
                auto imported = qelm::tflite::importBuffer(file.data(), file.size());
                QELM::Compilation compilation;
                NPU::Code code;
                compilation.run(code, imported.network.get());
            } catch (std::exception const& e) {
                message = e.what();
            }
            ssize_t const written = write(fds[1], message.data(), message.size());
            _exit(written == ssize_t(message.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string message;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            message.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_THAT(message, ::testing::ContainsRegex("layer 'relu[0-9]'"));
        EXPECT_THAT(message, ::testing::HasSubstr("would take the compile past its memory cap of " +
                                                  std::to_string(cap) + " bytes"));
        // What the child held beyond the parent's pages: at most the cap
        // plus room for the importer, the graph and the allocator's slack.
        long const grown = usage.ru_maxrss * 1024 - before;
        EXPECT_LT(grown, long(cap + (uint64_t(32) << 20))) << "peak " << usage.ru_maxrss << " KiB";
        std::cout << c.what << " (" << file.size() << " bytes): " << message << "; the compile grew by "
                  << (grown >> 20) << " MiB\n";
    }
}

} // namespace
