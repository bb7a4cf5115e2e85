/*
 * Loads a whole WAV file into memory, walks its chunks for the format and the sample data, and
 * keeps the first channel as floats. The walk ends at the data chunk, so a format chunk must come
 * before it. On failure the sound may already hold the rate and channel count read so far.
 */
#include "wav_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kavren::wave {

namespace {

constexpr uint16_t kFormatPcm = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE;

// The cast keeps a top byte of 128 or more from being shifted into the sign bit of an int.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool read_wav(const std::string& path, Sound& sound, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields no bytes and fails the size test below.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  uint16_t format = 0, bits = 0;
  const uint8_t* data = nullptr;
  size_t data_size = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(&bytes[at + 4]);
    const uint8_t* body = &bytes[at + 8];
    const size_t available = bytes.size() - at - 8;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && available >= 16) {
      format = u16(body);
      sound.channels = u16(body + 2);
      sound.rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
      // The extensible format keeps the real code in the first two bytes of its subformat field,
      // at offset 24.
      if (format == kFormatExtensible && size >= 26 && available >= 26) format = u16(body + 24);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      data = body;
      // A recorder stopped by a signal may leave the size unwritten: take what is there.
      data_size = size == 0 || size > available ? available : size;
      break;
    }
    at += 8 + size + (size & 1);
  }
  const bool pcm16 = format == kFormatPcm && bits == 16, float32 = format == kFormatFloat && bits == 32;
  // Requiring a channel also keeps frame_bytes from being 0 in the division below.
  if (data == nullptr || sound.channels < 1 || sound.rate < 1 || !(pcm16 || float32)) {
    error = path + ": only 16-bit integer or 32-bit float WAV data is read";
    return false;
  }
  const size_t frame_bytes = static_cast<size_t>(sound.channels) * (bits / 8);
  // An incomplete last frame is dropped: 10 bytes of 16-bit stereo make 2 frames.
  const size_t frames = data_size / frame_bytes;
  sound.first_channel.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* p = data + i * frame_bytes;
    if (pcm16) {
      sound.first_channel[i] = static_cast<int16_t>(u16(p)) / 32768.0f;
    } else {
      // Copied because p need not be aligned for a float.
      std::memcpy(&sound.first_channel[i], p, sizeof(float));
    }
  }
  return true;
}

}  // namespace kavren::wave
