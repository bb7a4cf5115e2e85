// A device's own clock, as an audio server drives a device from it: the plug-in's zero time
// stamps (a device sample time and the host time it falls on, one every period) and the rate of
// the running IO give the line between the device's sample times and host time. The graph's
// cycles are laid on that line one after the other, so the device runs at its own pace whatever
// else runs on the machine.
//
// Real-time thread only (after construction): it reads the zero time stamp at every cycle, as the
// IO thread of an audio server does.
#pragma once

#include <cstdint>

#include <kavren/hal/audio_types.h>
#include <kavren/hal/plugin_interface.h>

#include "device_io.h"

namespace kavren::audiod {

class DeviceClock {
 public:
  struct Cycle {
    int64_t nsec;        // host time (CLOCK_MONOTONIC ns) of the cycle's first frame
    int64_t next_nsec;   // host time of the next cycle's first frame
    uint64_t advance;    // graph frames from the previous cycle's start to this one's
  };

  // The loopback ring's length: what was played longer ago than that is gone anyway.
  static constexpr int64_t kMaxCatchUpFrames = 16384;

  DeviceClock(AudioServerPlugInDriverRef driver, AudioObjectID device, const DeviceIo& io)
      : driver_(driver), device_(device), io_(io) {}
  DeviceClock(const DeviceClock&) = delete;
  DeviceClock& operator=(const DeviceClock&) = delete;

  // The next cycle of `frames` graph frames at `graph_rate` frames per second: it follows the
  // last one on the device clock, also when the thread was held up (the cycles that are due then
  // run one after the other, as a sound card's driver catches up, so no frame is lost), unless it
  // would have begun more than kMaxCatchUpFrames before `now_ns`, which no loopback could keep;
  // the first cycle after IO (re)started, and such a one, begin at `now_ns`. False while IO is
  // stopped or the plug-in gives no time stamp.
  bool next(uint32_t frames, uint32_t graph_rate, int64_t now_ns, Cycle* cycle);
  // The next call of next() starts counting afresh.
  void restart() { epoch_ = 0; }

 private:
  AudioServerPlugInDriverRef driver_;
  AudioObjectID device_;
  const DeviceIo& io_;
  uint64_t epoch_ = 0;   // the IO start the count belongs to; 0 before the first cycle
  int64_t next_ = 0;     // device sample time of the next cycle's first frame
};

}  // namespace kavren::audiod
