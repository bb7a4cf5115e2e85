// The volume controls' square-law scale between a scalar 0..1 and decibels -96..+6, in 32-bit
// float. Inputs are clamped first; a value that is not a number counts as the lower bound.
#pragma once

#include <cmath>

namespace kavren::audio {

inline constexpr float kMinDecibels = -96.0f;
inline constexpr float kMaxDecibels = 6.0f;

inline float clamp_to(float value, float low, float high) {
  if (!(value > low)) return low;  // also NaN
  return value > high ? high : value;
}

inline float clamp_scalar(float scalar) { return clamp_to(scalar, 0.0f, 1.0f); }
inline float clamp_decibels(float decibels) { return clamp_to(decibels, kMinDecibels, kMaxDecibels); }

inline float scalar_to_decibels(float scalar) {
  const float s = clamp_scalar(scalar);
  return s * s * (kMaxDecibels - kMinDecibels) + kMinDecibels;
}

inline float decibels_to_scalar(float decibels) {
  const float db = clamp_decibels(decibels);
  return std::sqrt((db - kMinDecibels) / (kMaxDecibels - kMinDecibels));
}

}  // namespace kavren::audio
