// On-device diagnostics go to the Android log, prefixed with the driver's
// origin, the function, the source line and the driver version.
#pragma once

#include "android/log.h"

#define QELM_ONDEVICE_LOG(function, format, ...)                                                       \
    __android_log_print(3, "QELM", "%s[%s:%d][%s]" format, "[Marlo][KivaDriver][QELM_ONDEVICE]", function, \
                        __LINE__, "v1.4.1", ##__VA_ARGS__)
