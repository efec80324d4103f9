/*
 * Holds the single process-wide CompileOptions, created on first request.
 */
#include "CompileOptions.h"

namespace QELM {

CompileOptions& CompileOptions::GetInstance()
{
    static CompileOptions options;
    return options;
}

} // namespace QELM
