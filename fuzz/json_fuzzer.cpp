// Any byte string is read as a JSON network and, when it imports, compiled
// and run; see Pipeline.h for what counts as a fault. Files the network
// names are looked up in an empty folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "CompileOptions.h"
#include "NetJsonImporter.h"
#include "Pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    qelm_fuzz::quiet();
    static std::string const folder = [] {
        auto const dir = std::filesystem::temp_directory_path() / "qelm-json-fuzz";
        std::filesystem::create_directories(dir);
        return dir.string();
    }();
    QELM::CompileOptions::GetInstance().reset();
    std::shared_ptr<QELM::NNNetwork> network;
    try {
        network = QELM::netjson::importText(std::string(reinterpret_cast<char const*>(data), size), "fuzz.json",
                                            folder);
    } catch (QELM::netjson::ImportError const&) {
        return 0;
    }
    if (network)
        qelm_fuzz::compileAndRun(*network);
    return 0;
}
