/*
 * Turns the driver's zero time stamp into the host times of successive graph cycles. Each call to
 * next() reads a fresh stamp, extrapolates from it along a straight line, and moves next_, the
 * device sample at which the coming cycle starts, on by one step.
 */
#include "device_clock.h"

#include <algorithm>
#include <cmath>

namespace kavren::audiod {
namespace {

constexpr UInt32 kClientID = 1;

}  // namespace

bool DeviceClock::next(uint32_t frames, uint32_t graph_rate, int64_t now_ns, Cycle* cycle) {
  double ticks_per_frame = 0, ticks_per_ns = 0;
  uint64_t epoch = 0;
  if (frames == 0 || graph_rate == 0 || !io_.clock_rate(&ticks_per_frame, &ticks_per_ns, &epoch)) return false;
  Float64 zero_sample = 0;
  UInt64 zero_host = 0, seed = 0;
  if ((*driver_)->GetZeroTimeStamp(driver_, device_, kClientID, &zero_sample, &zero_host, &seed) != 0) return false;

  const auto host_ns = [&](int64_t sample) {
    return std::llround((static_cast<double>(zero_host) + (static_cast<double>(sample) - zero_sample) * ticks_per_frame) /
                        ticks_per_ns);
  };
  const auto sample_at = [&](int64_t ns) {
    return std::llround(zero_sample + (static_cast<double>(ns) * ticks_per_ns - static_cast<double>(zero_host)) /
                                          ticks_per_frame);
  };
  // A cycle of the graph's length in device frames (the device may run at another rate than the
  // graph, whose converters then make up the difference).
  const double device_rate = 1e9 * ticks_per_ns / ticks_per_frame;
  // 1,024 graph frames at 48,000 Hz are 941 device frames at 44,100 Hz; at least 1 keeps time
  // moving.
  const int64_t step = std::max<int64_t>(1, std::llround(frames * device_rate / graph_rate));

  const bool restarted = epoch != epoch_;
  if (restarted || host_ns(next_ + kMaxCatchUpFrames) < now_ns) {
    const int64_t at = sample_at(now_ns);
    // A skip counts in graph frames: 4,410 device frames missed at 44,100 Hz add 4,800 at 48,000.
    // After a restart next_ belongs to the old timeline, so no gap is counted.
    cycle->advance = frames + (restarted ? 0 : static_cast<uint64_t>(std::llround((at - next_) * graph_rate / device_rate)));
    next_ = at;
    epoch_ = epoch;
  } else {
    cycle->advance = frames;
  }
  cycle->nsec = host_ns(next_);
  next_ += step;
  cycle->next_nsec = host_ns(next_);
  return true;
}

}  // namespace kavren::audiod
