/*
 * Builds the path of a layer's prepared data file from the data path, the layer name and a suffix.
 * It throws instead when the layer name could reach a file outside the data path.
 */
#include <stdexcept>
#include <string>

#include "PreparedFiles.h"

namespace QELM {

std::string preparedFileName(std::string const& dataPath, std::string const& layerName, char const* suffix)
{
    // Every read stays inside the data path: the name is one plain file name.
    bool const unsafe = layerName.empty() || layerName == "." || layerName == ".." ||
                        layerName.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
    if (unsafe) {
        // Each NUL is written as \0, so the message shows the whole name and is not cut short at
        // the NUL.
        std::string shown;
        for (char c : layerName)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw std::runtime_error("layer \"" + shown +
                                 "\": the name cannot name a data file (it is empty, \".\" or \"..\", or holds '/', "
                                 "'\\' or a NUL character)");
    }
    std::string name = dataPath;
    // A slash is added only when missing: "data" or "data/" with layer "conv1" and suffix "_w.bin"
    // both give "data/conv1_w.bin". An empty data path adds none, so the name is relative to the
    // working directory.
    if (!name.empty() && name.back() != '/')
        name += '/';
    return name + layerName + suffix;
}

} // namespace QELM
