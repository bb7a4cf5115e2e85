// Finding where a played sound sits in a recording of it, and how exactly it came back.
#pragma once

#include <cstddef>
#include <vector>

namespace kavren::wave {

struct Alignment {
  long delay = 0;              // recording frame at which the played sound's first frame sits
  double correlation = 0;      // normalised, over the played sound's length at that delay
  size_t compared = 0;         // frames compared
  size_t mismatched = 0;       // frames whose samples differ by more than the tolerance
  double max_difference = 0;
};

// Cross-correlates (by FFT) and compares sample by sample at the best delay; a sample matches
// when it differs by at most `tolerance`.
Alignment align(const std::vector<float>& played, const std::vector<float>& recorded, double tolerance);

}  // namespace kavren::wave
