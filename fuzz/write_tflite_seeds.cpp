// Writes the synthetic test models into a folder: the fuzz corpus seeds.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "SyntheticModels.h"

int main(int argc, char** argv)
{
    // Exactly one argument, the target folder, is accepted; only files are opened, so the folder
    // must already exist.
    if (argc != 2) {
        std::cerr << "usage: tflite_fuzz_seeds DIRECTORY\n";
        return 1;
    }
    // Each seed is written as DIRECTORY/name.tflite, holding the seed's bytes unchanged.
    for (auto const& [name, bytes] : tflw::seedFiles()) {
        std::string const path = std::string(argv[1]) + "/" + name + ".tflite";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream is checked only after the write, so a failed open and a short write both end
        // the run with status 1, leaving any earlier seeds on disk.
        if (!out) {
            std::cerr << "tflite_fuzz_seeds: cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
