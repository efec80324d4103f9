// peer_optimise MODEL.tflite: the peer runtime's whole-process counterpart of
// `qelmc MODEL.tflite -o /dev/null` for bench/side_by_side.sh. Creates the
// runtime, parses the file, optimises it for CpuRef and exits.
#include <iostream>
#include <string>

#include "PeerCompile.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: peer_optimise MODEL.tflite\n";
        return 1;
    }
    std::string error;
    armnn::IRuntimePtr runtime = peer::createRuntime(error);
    if (!error.empty()) {
        std::cerr << "peer_optimise: " << error << "\n";
        return 2;
    }
    armnnTfLiteParser::ITfLiteParserPtr parser = armnnTfLiteParser::ITfLiteParser::Create();
    peer::Compiled const compiled = peer::parseAndOptimise(*parser, *runtime, argv[1]);
    if (!compiled.error.empty()) {
        std::cerr << "peer_optimise: " << argv[1] << ": " << compiled.error << "\n";
        return 2;
    }
    return 0;
}
