#include "TfliteImporter.h"

namespace qelm {
namespace tflite {

ImportResult importBuffer(uint8_t const*, std::size_t)
{
    throw ImportError("TFLite import is not available in this build");
}

ImportResult importFile(std::string const& path)
{
    throw ImportError(path + ": TFLite import is not available in this build");
}

} // namespace tflite
} // namespace qelm
