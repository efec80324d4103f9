// Reads a trusted .tflite file (a shared model) back into the test writer's
// Model through flatbuffers' generic table API, so the reference runs real
// models exactly as it runs the ones the tests write. Only what the
// reference uses is read: tensors, constants, per-tensor quantisation,
// operators and the options of convolutions and pools.
#pragma once

#include <string>

#include "TfliteWriter.h"

namespace tfref {

// Throws std::runtime_error when the file cannot be read or does not verify
// as far as it is read.
tflw::Model readModelFile(std::string const& path);

} // namespace tfref
