// Target capabilities answered by the common services.
#pragma once

// True when the target supports the depthwise-convolution optimisation.
bool SocSupportsDwOpt();

// Stand-in setting behind SocSupportsDwOpt(); false by default.
void SetSocSupportsDwOpt(bool supported);
