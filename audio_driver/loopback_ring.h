// The loopback ring: what is written for output sample time T is read back, once, at input sample
// time T. Real-time code: no lock, no allocation, no call on the per-frame path, one bounded pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver_state.h"

namespace kavren::audio {

inline constexpr uint64_t kRingMask = kDevice_RingFrames - 1;

// The device frame of a cycle's first buffer frame: its sample time truncated toward zero. The
// result is used modulo 2^64, which keeps every slot right because the ring length divides 2^64.
// Times outside the 64-bit range keep their place in the ring; a time that is not finite is 0.
inline uint64_t first_device_frame(Float64 sample_time) {
  if (sample_time >= -0x1p63 && sample_time < 0x1p63) return static_cast<uint64_t>(static_cast<int64_t>(sample_time));
  if (!std::isfinite(sample_time)) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(std::fmod(sample_time, Float64{kDevice_RingFrames})));
}

// The ring slot of buffer frame i: (t0 + i) mod ring length as a non-negative remainder.
inline uint64_t ring_slot(uint64_t first_frame, uint32_t i) { return (first_frame + i) & kRingMask; }

// One stereo frame, left and right sample, moved as one 8-byte copy (inlined, not a call).
inline constexpr size_t kFrameBytes = kDevice_ChannelCount * sizeof(Float32);

// Stores frame_count interleaved stereo frames for the times starting at sample_time, replacing
// what the slots held.
inline void ring_write(const Float32* __restrict frames, uint32_t frame_count, Float64 sample_time) {
  const uint64_t t0 = first_device_frame(sample_time);
  for (uint32_t i = 0; i < frame_count; ++i) {
    std::memcpy(&gKAVREN_Ring[kDevice_ChannelCount * ring_slot(t0, i)], &frames[size_t{kDevice_ChannelCount} * i], kFrameBytes);
  }
}

// Moves the frames for the times starting at sample_time out of the ring: each slot read is left
// silent, so a written frame reaches the input at most once.
inline void ring_read(Float32* __restrict frames, uint32_t frame_count, Float64 sample_time) {
  const uint64_t t0 = first_device_frame(sample_time);
  for (uint32_t i = 0; i < frame_count; ++i) {
    Float32* slot = &gKAVREN_Ring[kDevice_ChannelCount * ring_slot(t0, i)];
    std::memcpy(&frames[size_t{kDevice_ChannelCount} * i], slot, kFrameBytes);
    std::memset(slot, 0, kFrameBytes);
  }
}

}  // namespace kavren::audio
