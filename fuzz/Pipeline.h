// What every fuzz target does with a network it imported: compile it as
// qelmc does (validation, filters, fillers, translation, the backend's
// listing), then run the compiled graph on the host. A refusal is a fine
// outcome; anything else that escapes (another exception, a crash, a
// sanitizer report, an abort) is a fault.
#pragma once

#include "nnmodel/NNNetwork.h"

namespace qelm_fuzz {

// Silences the library's log once per process.
void quiet();

void compileAndRun(QELM::NNNetwork& network);

} // namespace qelm_fuzz
