// A device's IO as the audio server drives it. The main thread starts IO when the first of the
// device's nodes starts and stops it when the last one stops; the graph's real-time thread runs
// the cycles. Each cycle calls the begin, do and end operations: write-mix on an output stream at
// the output time, read-input on an input stream at an input time that trails what was written.
//
// Output times come from the graph's clock mapped onto the device's sample clock, which is
// anchored to the driver's zero time stamp. An input follows the output: it reads up to a margin
// short of the end of what has been written, and keeps its place from cycle to cycle while that
// holds; when the graph runs the input before the output within a cycle, that is one cycle
// later. After the output missed a cycle the input skips ahead to that place again rather than
// stay a cycle further behind. Without an output running, the input follows the clock, one cycle
// and the margin behind.
//
// The cycle functions take no lock and allocate nothing: the clock anchor is published to the
// real-time thread through atomics, and the positions are the real-time thread's alone.
#pragma once

#include <atomic>
#include <cstdint>

#include <kavren/hal/audio_types.h>
#include <kavren/hal/plugin_interface.h>

namespace kavren::audiod {

// Where a stream's next frames sit on the device clock; touched by the real-time thread only.
struct StreamPosition {
  int64_t next = 0;
  uint64_t epoch = 0;  // the IO start it belongs to; 0 before the first cycle
};

class DeviceIo {
 public:
  // Frames an input read stays short of the end of what was written: room for the rounding
  // between the graph's clock and the device's.
  static constexpr int64_t kInputMarginFrames = 32;
  // An output whose position drifts further than this from the clock is set back onto it.
  static constexpr int64_t kToleranceFrames = 16;

  DeviceIo(AudioServerPlugInDriverRef driver, AudioObjectID device) : driver_(driver), device_(device) {}
  DeviceIo(const DeviceIo&) = delete;
  DeviceIo& operator=(const DeviceIo&) = delete;

  // Main thread. start() calls StartIO, reads the zero time stamp and publishes the anchor;
  // false (and IO stays stopped) when the driver refuses. stop() withdraws the anchor, then
  // calls StopIO; nothing when IO was not started.
  bool start();
  void stop();
  bool running() const { return epoch_.load(std::memory_order_acquire) != 0; }

  // Real-time thread: the rate of the running IO's device clock (host ticks per frame, host ticks
  // per nanosecond) and the IO start it belongs to; false while IO is stopped.
  bool clock_rate(double* ticks_per_frame, double* ticks_per_ns, uint64_t* epoch) const;

  // Real-time thread: one cycle of one stream. `cycle_ns` is the graph clock's time of the cycle
  // (CLOCK_MONOTONIC nanoseconds, the host clock). While IO is stopped an output is dropped and
  // an input reads silence.
  void write_output(StreamPosition& position, AudioObjectID stream, const float* frames, UInt32 count,
                    UInt32 channels, int64_t cycle_ns);
  void read_input(StreamPosition& position, AudioObjectID stream, float* frames, UInt32 count, UInt32 channels,
                  int64_t cycle_ns);

 private:
  struct Anchor {
    double sample_time, host_ticks, ticks_per_frame, ticks_per_ns;
    bool will_write, will_read;
  };
  // The anchor and its epoch as one consistent read, or false while IO is stopped or restarting.
  bool read_anchor(Anchor* anchor, uint64_t* epoch) const;
  int64_t device_time(const Anchor& anchor, int64_t cycle_ns) const;
  void place(StreamPosition& position, uint64_t epoch, int64_t target) const;
  // Where an input of `count` frames starts reading this cycle.
  void place_input(StreamPosition& position, uint64_t epoch, const Anchor& anchor, UInt32 count,
                   int64_t cycle_ns) const;
  void run(UInt32 operation, AudioObjectID stream, const Anchor& anchor, int64_t time, int64_t trail,
           float* frames, UInt32 count, UInt32 channels);

  AudioServerPlugInDriverRef driver_;
  AudioObjectID device_;
  uint64_t starts_ = 0;  // main thread
  bool started_ = false;  // main thread: StartIO answered and StopIO is still owed
  std::atomic<uint64_t> epoch_{0};
  std::atomic<double> sample_time_{0}, host_ticks_{0}, ticks_per_frame_{0}, ticks_per_ns_{1};
  std::atomic<bool> will_write_{false}, will_read_{false};
  // Real-time thread.
  uint64_t cycles_ = 0;
  int64_t written_end_ = 0;      // device time just past the last output written
  int64_t written_at_ns_ = 0;    // the graph time of that cycle
  uint64_t written_epoch_ = 0;   // the IO start it belongs to
};

}  // namespace kavren::audiod
