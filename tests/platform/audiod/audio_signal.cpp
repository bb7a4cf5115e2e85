/*
 * Makes repeatable noise, stores it as a float WAV, reads WAVs back and measures how faithfully a
 * recording holds the signal. A signal goes out through write_wav, and what read_wav returns for
 * the recording goes to find_signal with the original. Bad input shows in the result: an
 * unreadable file gives empty samples, an absent signal leaves found false.
 */
#include "audio_signal.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace kavren::test {

// The generator starts from a fixed state, so equal arguments give equal samples. At rate 48000
// with 1 second and padding 0.5, pad is 24000 and body 48000, 96000 frames in all.
Audio padded_noise(uint32_t rate, uint32_t channels, double seconds, double padding) {
  Audio audio{rate, channels, {}};
  const auto pad = static_cast<size_t>(padding * rate);
  const auto body = static_cast<size_t>(seconds * rate);
  audio.samples.assign((2 * pad + body) * channels, 0.0f);
  uint32_t state = 12345;
  for (size_t i = pad * channels; i < (pad + body) * channels; ++i) {
    // One sequence runs across the interleaved samples, so the channels differ. Its top 24 bits,
    // which a float holds exactly, become a value from -0.5 up to just under 0.5.
    state = state * 1664525u + 1013904223u;
    audio.samples[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  return audio;
}

namespace {

template <class T>
void put(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

bool write_wav(const std::string& path, const Audio& audio) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto data_bytes = static_cast<uint32_t>(audio.samples.size() * sizeof(float));
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the data
  // header make 36.
  put<uint32_t>(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put<uint32_t>(out, 16);
  put<uint16_t>(out, 3);  // IEEE float
  put<uint16_t>(out, static_cast<uint16_t>(audio.channels));
  put<uint32_t>(out, audio.rate);
  put<uint32_t>(out, audio.rate * audio.channels * 4);
  put<uint16_t>(out, static_cast<uint16_t>(audio.channels * 4));
  put<uint16_t>(out, 32);
  out.write("data", 4);
  put<uint32_t>(out, data_bytes);
  out.write(reinterpret_cast<const char*>(audio.samples.data()), data_bytes);
  // Flushing first lets a late write error, such as a full disk, show in the result.
  return static_cast<bool>(out.flush());
}

Audio read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Audio audio{0, 0, {}};
  // Past the end this gives 0, so a truncated header needs no checks of its own.
  const auto u32 = [&](size_t at) {
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  const auto u16 = [&](size_t at) { return static_cast<uint16_t>(u32(at) & 0xFFFF); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return audio;
  bool is_float = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      // A WAVE_FORMAT_EXTENSIBLE header names its format in the sub-format's first two bytes.
      const uint16_t tag = u16(at + 8) == 0xFFFE ? u16(at + 32) : u16(at + 8);
      is_float = tag == 3 && u16(at + 22) == 32;
      audio.channels = u16(at + 10);
      audio.rate = u32(at + 12);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A size beyond the end of the file is cut to what is there, then to whole floats: 10 bytes
      // left give 8, two samples.
      const size_t available = std::min<size_t>(size, bytes.size() - at - 8) / 4 * 4;
      if (is_float) {
        audio.samples.resize(available / 4);
        std::memcpy(audio.samples.data(), bytes.data() + at + 8, available);
      }
      break;
    }
    // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return audio;
}

Match find_signal(const Audio& signal, const Audio& recording) {
  Match match;
  const uint32_t c = signal.channels;
  if (c == 0 || recording.channels != c) return match;
  size_t first = 0;
  while (first < signal.frames() && signal.samples[first * c] == 0.0f) ++first;
  constexpr size_t kExcerpt = 512;
  if (first + kExcerpt > signal.frames() || recording.frames() < kExcerpt) return match;
  // Only channel 0 is correlated. The excerpt starts at a non-zero sample, so energy is above
  // zero.
  double energy = 0;
  for (size_t i = 0; i < kExcerpt; ++i) energy += double(signal.samples[(first + i) * c]) * signal.samples[(first + i) * c];
  double best = 0;
  size_t best_at = 0;
  for (size_t at = 0; at + kExcerpt <= recording.frames(); ++at) {
    double product = 0, other = 0;
    for (size_t i = 0; i < kExcerpt; ++i) {
      const double r = recording.samples[(at + i) * c];
      product += r * signal.samples[(first + i) * c];
      other += r * r;
    }
    // Dividing by both energies makes a perfect match 1 at any volume; a quieter copy is still
    // found, but its frames count as mismatches.
    const double normalised = other > 0 ? product / std::sqrt(energy * other) : 0;
    if (normalised > best) {
      best = normalised;
      best_at = at;
    }
  }
  if (best < 0.999) return match;
  match.found = true;
  // If the sound starts at frame 24000 in the signal and 30000 in the recording, the delay is
  // 6000. It is negative when the recording began late.
  match.delay = static_cast<int64_t>(best_at) - static_cast<int64_t>(first);
  for (size_t i = 0; i < signal.frames(); ++i) {
    const int64_t at = static_cast<int64_t>(i) + match.delay;
    // Frames outside the recording count as mismatches, and the rest must agree bit for bit.
    if (at < 0 || static_cast<size_t>(at) >= recording.frames() ||
        std::memcmp(&signal.samples[i * c], &recording.samples[static_cast<size_t>(at) * c], c * sizeof(float)) != 0) {
      ++match.mismatches;
    }
  }
  return match;
}

// The channel must be below audio.channels; audio without frames gives 0.
double rms(const Audio& audio, uint32_t channel) {
  double sum = 0;
  for (size_t i = 0; i < audio.frames(); ++i) sum += double(audio.samples[i * audio.channels + channel]) * audio.samples[i * audio.channels + channel];
  return audio.frames() == 0 ? 0 : std::sqrt(sum / static_cast<double>(audio.frames()));
}

}  // namespace kavren::test
