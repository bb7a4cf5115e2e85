// The device's two nominal sample rates and the request to change between them.
#pragma once

#include "driver_state.h"

namespace kavren::audio {

inline bool is_supported_rate(Float64 rate) { return rate == 44100.0 || rate == 48000.0; }

// Asks the host for a change to `rate` unless the device already runs at it; true when asked.
bool request_rate_if_changed(Float64 rate);

}  // namespace kavren::audio
