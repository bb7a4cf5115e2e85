// Media time values (the CMTime stand-in), the host clock as a time, and the dictionary form that
// stream properties carry.
#pragma once

#include <cstdint>

#include "kavren/core/collections.h"

namespace kavren::media {

inline constexpr uint32_t kTimeFlagValid = 1;  // bit 0 of Time::flags

struct Time {
  int64_t value;
  int32_t timescale;
  uint32_t flags;
  int64_t epoch;
};
static_assert(sizeof(Time) == 24, "a time value is 24 bytes: value, timescale, flags, epoch");

inline constexpr Time kTimeInvalid = {0, 0, 0, 0};
inline constexpr Time kTimeZero = {0, 1, kTimeFlagValid, 0};

// value / timescale seconds; valid only for a positive timescale.
Time make_time(int64_t value, int32_t timescale);
inline bool is_valid(const Time& t) { return (t.flags & kTimeFlagValid) != 0; }
// Length in seconds; not a number (NaN) for an invalid time or one without a positive timescale,
// so every comparison with it is false.
double seconds(const Time& t);

// The host clock's current time: nanoseconds, timescale 1,000,000,000.
Time host_time_now();

// Dictionary keys of the time form.
inline constexpr char kTimeValueKey[] = "value";
inline constexpr char kTimeTimescaleKey[] = "timescale";
inline constexpr char kTimeFlagsKey[] = "flags";
inline constexpr char kTimeEpochKey[] = "epoch";

// A new dictionary holding the four fields as numbers.
core::Ref<core::Dictionary> time_to_dictionary(const Time& t);
// The time a dictionary holds; invalid when the object is not a dictionary or lacks a numeric field.
Time time_from_dictionary(const core::Object* dictionary);

}  // namespace kavren::media
