// What kavren_view prints, read back by the tests that start it: its once-a-second "stats" lines
// and, with --colours, a line for every frame whose centre colour differs from the frame before's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace kavren::test {

struct Stats {
  long frames = 0;
  std::string size;
  uint32_t center = 0;
  uint64_t hash = 0;
};

inline std::vector<Stats> all_stats(const std::string& out) {
  std::vector<Stats> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Stats s;
    char size[32] = {};
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str(), "stats frames=%ld fps=%*f size=%31s latency_ms=%*s center=%x hash=%llx", &s.frames,
                    size, &s.center, &hash) == 4) {
      s.size = size;
      s.hash = hash;
      found.push_back(s);
    }
  }
  return found;
}

// The centre colour of a frame that differs from the frame before's, the frame's number and its
// arrival (CLOCK_MONOTONIC ns). Every frame is looked at, so a colour that never changes in is one
// no frame showed.
struct ColourChange {
  uint32_t colour = 0;
  long frame = 0;
  uint64_t at_ns = 0;
};

inline std::vector<ColourChange> colour_changes(const std::string& out) {
  std::vector<ColourChange> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ColourChange c;
    unsigned long long at = 0;
    if (std::sscanf(line.c_str(), "colour %x frame %ld at %llu", &c.colour, &c.frame, &at) == 3) {
      c.at_ns = at;
      found.push_back(c);
    }
  }
  return found;
}

inline bool ever_shown(const std::string& viewer_out, uint32_t colour) {
  for (const ColourChange& c : colour_changes(viewer_out)) {
    if (c.colour == colour) return true;
  }
  return false;
}

}  // namespace kavren::test
