// Any byte string must either import or end in an ImportError; every other
// exception, crash or sanitizer report is a fault.
#include <cstddef>
#include <cstdint>

#include "CompileOptions.h"
#include "Logging.h"
#include "TfliteImporter.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    static bool const quiet = [] {
        Logging::setThreshold(Logging::kOff);
        return true;
    }();
    (void)quiet;
    QELM::CompileOptions::GetInstance().reset();
    try {
        qelm::tflite::importBuffer(data, size);
    } catch (qelm::tflite::ImportError const&) {
    }
    return 0;
}
