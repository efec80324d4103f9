// Peak resident memory of qelmc against the channel count of depthwise
// layers: a synthetic model of four 3x3 depthwise convolutions over an 8x8
// map of C channels, compiled as a child process for each C. Kernels held as
// their diagonal grow with C, so the peak should grow about linearly; dense
// C x C x 3 x 3 kernels would grow with C^2 (their size is shown beside).
//
//   depthwise_memory_bench [C ...]        (default 64 256 1024 4096)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "SyntheticModels.h"
#include "TfliteWriter.h"

namespace {

constexpr int kLayers = 4;

tflw::Model depthwiseChain(int32_t channels)
{
    using namespace tflw;
    Model m;
    int32_t const input = m.add(activation("input", {1, 8, 8, channels}));
    int32_t x = input;
    for (int k = 0; k < kLayers; ++k) {
        std::string const p = "dw" + std::to_string(k);
        int32_t w = m.add(constant(p + "/weights", {1, 3, 3, channels}, UINT8, 0.02f, 100));
        int32_t b = m.add(constant(p + "/bias", {channels}, INT32, 0.01f, 0));
        int32_t out = m.add(activation(p + "/out", {1, 8, 8, channels}, 0.25f, 0));
        // SAME padding, stride 1, depth multiplier 1, fused ReLU.
        m.operators.push_back(Operator{DEPTHWISE_CONV_2D, "", {x, w, b}, {out}, DepthwiseConv2DOptions,
                                       {i8(0, 0), i32(1, 1), i32(2, 1), i32(3, 1), i8(4, 1)}});
        x = out;
    }
    m.inputs = {input};
    m.outputs = {x};
    return m;
}

// Runs qelmc on `model`; returns the child's peak resident size in KiB, or -1.
long peakKiB(std::string const& model)
{
    pid_t const pid = fork();
    if (pid == 0) {
        // Its log folding summary is not what is measured.
        int const devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        execl(QELMC_PATH, QELMC_PATH, model.c_str(), "-o", "/dev/null", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int32_t> channels;
    for (int i = 1; i < argc; ++i)
        channels.push_back(std::atoi(argv[i]));
    if (channels.empty())
        channels = {64, 256, 1024, 4096};

    std::string const path = "/tmp/qelm_depthwise_memory_" + std::to_string(getpid()) + ".tflite";
    std::printf("%d depthwise 3x3 layers over an 8x8 map; peak RSS of `qelmc MODEL -o /dev/null`\n\n", kLayers);
    std::printf("| C | model file | peak RSS | dense C x C x 3 x 3 kernels would hold |\n");
    std::printf("|---:|---:|---:|---:|\n");
    int failures = 0;
    for (int32_t c : channels) {
        std::vector<uint8_t> const bytes = tflw::write(depthwiseChain(c));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        long const kib = peakKiB(path);
        double const dense = double(kLayers) * c * c * 9 / (1024.0 * 1024.0);
        if (kib < 0) {
            std::printf("| %d | %zu B | qelmc failed | %.1f MiB |\n", c, bytes.size(), dense);
            ++failures;
        } else {
            std::printf("| %d | %.1f KiB | %.1f MiB | %.1f MiB |\n", c, bytes.size() / 1024.0, kib / 1024.0, dense);
        }
    }
    std::remove(path.c_str());
    return failures == 0 ? 0 : 1;
}
