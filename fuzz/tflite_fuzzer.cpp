// Any byte string is imported as a TFLite file and, when it imports, compiled
// and run; see Pipeline.h for what counts as a fault.
#include <cstddef>
#include <cstdint>

#include "CompileOptions.h"
#include "Pipeline.h"
#include "TfliteImporter.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    qelm_fuzz::quiet();
    QELM::CompileOptions::GetInstance().reset();
    QELM::tflite::ImportResult imported;
    try {
        imported = QELM::tflite::importBuffer(data, size);
    } catch (QELM::tflite::ImportError const&) {
        return 0;
    }
    if (imported.network)
        qelm_fuzz::compileAndRun(*imported.network);
    return 0;
}
