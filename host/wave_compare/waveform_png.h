// A picture of a played sound above the recording of it, aligned, for the demo's report.
#pragma once

#include <string>
#include <vector>

namespace kavren::wave {

// Draws `played` (top) and `recorded` from frame `delay` on (bottom) as min/max envelopes per
// pixel column and saves a PNG; false when the file cannot be written.
bool save_waveforms_png(const std::string& path, const std::vector<float>& played, const std::vector<float>& recorded,
                        long delay, int rate);

}  // namespace kavren::wave
