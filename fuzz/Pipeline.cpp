#include "Pipeline.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Compilation.h"
#include "CompileOptions.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"

namespace qelm_fuzz {

namespace {
// Graphs with more input values than this are compiled but not run, so that
// one input cannot stall the fuzzer.
constexpr uint64_t kMaxRunValues = 1u << 20;
} // namespace

void quiet()
{
    static bool const done = [] {
        Logging::setThreshold(Logging::kOff);
        return true;
    }();
    (void)done;
}

void compileAndRun(QELM::NNNetwork& network)
{
    QELM::Compilation compilation;
    NPU::Code code;
    int rc = 0;
    try {
        rc = compilation.run(code, &network);
    } catch (std::runtime_error const&) {
        return;  // refused
    } catch (std::out_of_range const&) {
        return;  // a parameter vector shorter than the entries read
    }
    if (rc != QELM::Compilation::kSuccess || !compilation.cgObject())
        return;

    using QELM::Reference::Executor;
    std::unique_ptr<Executor> executor;
    try {
        executor = std::make_unique<Executor>(
            *compilation.cgObject(),
            QELM::Reference::arithmeticForInputKind(QELM::CompileOptions::GetInstance().inputKind));
    } catch (std::runtime_error const&) {
        return;  // a graph the executor has no arithmetic for
    }
    std::vector<QELM::Reference::Tensor> inputs;
    uint64_t total = 0;
    for (unsigned int i = 0; i < executor->numInputs(); ++i) {
        QELM::Reference::Tensor t;
        t.shape = executor->inputShape(i);
        uint64_t const count = uint64_t(t.shape.s0) * t.shape.s1 * t.shape.s2 * t.shape.s3;
        total += count;
        if (total > kMaxRunValues)
            return;
        t.values.resize(count);
        for (uint64_t k = 0; k < count; ++k)
            t.values[k] = static_cast<uint8_t>(k * 131 + i * 17);
        inputs.push_back(std::move(t));
    }
    // Inputs made from the graph's own shapes must run: an error here is a fault.
    executor->run(inputs);
}

} // namespace qelm_fuzz
