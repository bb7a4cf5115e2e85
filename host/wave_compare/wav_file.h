// Reading WAV files as written by sox, pw-record and espeak-ng: 16-bit integer or 32-bit float
// samples, plain or extensible format chunk, any channel count.
#pragma once

#include <string>
#include <vector>

namespace kavren::wave {

struct Sound {
  int rate = 0;
  int channels = 0;
  std::vector<float> first_channel;  // the first channel's samples, 16-bit ones scaled to [-1, 1)
};

// False (and `error` set) for a file that is missing, truncated or in another encoding.
bool read_wav(const std::string& path, Sound& sound, std::string& error);

}  // namespace kavren::wave
