// Valid models made from the fuzz bytes by the differential tests' random
// model generators, so that every input reaches the compile: each model must
// compile, or be refused for a fused clamp the NPU cannot apply, and the
// compiled graph must agree with the in-test TFLite reference within the
// derived bound (docs/reference-checks.md). Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Agreement.h"
#include "Compilation.h"
#include "CompileOptions.h"
#include "NPUNetwork.h"
#include "Pipeline.h"
#include "RandomModels.h"
#include "TfliteImporter.h"

namespace {

[[noreturn]] void fault(char const* what, uint32_t seed, int family, uint32_t soc, std::string const& detail)
{
    std::fprintf(stderr, "%s: seed %u, family %d, SOC %u\n%s\n", what, seed, family, soc, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    if (size < 6)
        return 0;
    qelm_fuzz::quiet();
    uint32_t seed = 0;
    std::memcpy(&seed, data, sizeof seed);
    // Families 3 and 4 are the int8 per-channel forms of 0 and 1.
    int const family = data[4] % 5;
    uint32_t const soc = data[5] & 1u;
    bool const int8 = family >= 3;
    tfref::ModelWithInput const m = family % 3 == 0   ? tfref::randomModel(seed, int8)
                                    : family % 3 == 1 ? tfref::residualModel(seed, int8)
                                                      : tfref::shallowResidualModel(seed);
    std::vector<uint8_t> const bytes = tflw::write(m.model);

    QELM::CompileOptions::GetInstance().reset();
    QELM::tflite::ImportResult imported;
    try {
        imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
    } catch (std::exception const& e) {
        fault("a generated model was not imported", seed, family, soc, e.what() + std::string("\n") + m.description);
    }
    QELM::CompileOptions::GetInstance().socType = soc;
    QELM::Compilation compilation;
    NPU::Code code;
    std::string refusal;
    try {
        if (compilation.run(code, imported.network.get()) != QELM::Compilation::kSuccess || !compilation.cgObject())
            refusal = "compilation failed";
    } catch (std::runtime_error const& e) {
        refusal = e.what();
    }
    std::string const clamp = tfref::unappliableClamp(m.model, soc);
    if (!clamp.empty()) {
        if (refusal.find("\"" + clamp + "\"") == std::string::npos)
            fault("a clamp the NPU cannot apply was not refused naming its layer", seed, family, soc,
                  refusal + "\n" + m.description);
        return 0;
    }
    if (!refusal.empty())
        fault("a generated model was refused", seed, family, soc, refusal + "\n" + m.description);
    tfref::Outcome const o = tfref::compare(*compilation.cgObject(), m);
    if (o.beyond != 0)
        fault("the compiled graph disagrees with the reference", seed, family, soc, m.description + o.trace);
    return 0;
}
