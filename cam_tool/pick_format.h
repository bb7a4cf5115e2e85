// Choosing the camera format closest to the host's wish.
#pragma once

#include <cstdint>

#include "kavren/capture/device.h"

// The device's format whose pixel count is relatively closest to w x h, where a format whose
// fastest rate falls short of fps (by more than half a frame per second) pays 10 and an exact size
// earns 0.5; ties keep the earlier format, and none wins when every score is infinite or not a
// number (a wished size of 0). When effective_rate is given it receives the rate to ask for: the
// chosen format's fastest rate when that is below fps, otherwise fps.
kavren::capture::Format* pick_format(const kavren::capture::Device* device, int32_t w, int32_t h,
                                     int32_t fps, double* effective_rate);
