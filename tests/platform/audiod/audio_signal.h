// Test signals as WAV files (32-bit float, interleaved) and the comparison of a recording with
// the signal that was played: the delay found by cross-correlation, then a check frame by frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavren::test {

struct Audio {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  std::vector<float> samples;  // interleaved
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Noise of amplitude 0.5, different on every channel, between `padding` seconds of silence.
Audio padded_noise(uint32_t rate, uint32_t channels, double seconds, double padding = 0.5);

bool write_wav(const std::string& path, const Audio& audio);
// The audio of a float WAV file; empty samples when it cannot be read.
Audio read_wav(const std::string& path);

struct Match {
  bool found = false;       // a lag where the signal's first sound correlates fully
  int64_t delay = 0;        // frames from the signal's start to its start in the recording
  size_t mismatches = 0;    // frames of the signal (padding included) that differ at that lag
};

// Finds where the signal sits in the recording and compares them there.
Match find_signal(const Audio& signal, const Audio& recording);

// Root mean square of one channel.
double rms(const Audio& audio, uint32_t channel);

}  // namespace kavren::test
