/*
 * Keeps the depthwise-optimisation answer in one process-wide flag.
 */
#include "SocSupport.h"

namespace {
bool g_socSupportsDwOpt = false;
} // namespace

bool SocSupportsDwOpt() { return g_socSupportsDwOpt; }

void SetSocSupportsDwOpt(bool supported) { g_socSupportsDwOpt = supported; }
