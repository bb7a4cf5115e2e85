#include "device_io.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <kavren/core/clock.h>
#include <kavren/hal/audio_constants.h>

namespace kavren::audiod {
namespace {

constexpr UInt32 kClientID = 1;
// One call moves at most this many frames, well inside the driver's ring.
constexpr UInt32 kMaxFramesPerCall = 4096;

}  // namespace

bool DeviceIo::start() {
  const AudioServerPlugInDriverInterface& table = **driver_;
  const OSStatus status = table.StartIO(driver_, device_, kClientID);
  if (status != 0) {
    std::fprintf(stderr, "kavren_audiod: StartIO of device %u answered %d\n", device_, status);
    return false;
  }
  started_ = true;
  Float64 sample_time = 0;
  UInt64 host_time = 0, seed = 0;
  table.GetZeroTimeStamp(driver_, device_, kClientID, &sample_time, &host_time, &seed);
  Float64 ticks_per_frame = 0;
  const AudioObjectPropertyAddress rate = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 nominal = 0;
  UInt32 size = 0;
  table.GetPropertyData(driver_, device_, 0, &rate, 0, nullptr, sizeof nominal, &size, &nominal);
  const core::Timebase timebase = core::host_timebase();
  const double ticks_per_ns = static_cast<double>(timebase.denom) / static_cast<double>(timebase.numer);
  ticks_per_frame = nominal > 0 ? 1e9 * ticks_per_ns / nominal : 0;
  Boolean will_write = false, will_read = false, in_place = false;
  table.WillDoIOOperation(driver_, device_, kClientID, kAudioServerPlugInIOOperationWriteMix, &will_write, &in_place);
  table.WillDoIOOperation(driver_, device_, kClientID, kAudioServerPlugInIOOperationReadInput, &will_read, &in_place);

  sample_time_.store(sample_time, std::memory_order_relaxed);
  host_ticks_.store(static_cast<double>(host_time), std::memory_order_relaxed);
  ticks_per_frame_.store(ticks_per_frame, std::memory_order_relaxed);
  ticks_per_ns_.store(ticks_per_ns, std::memory_order_relaxed);
  will_write_.store(will_write != 0, std::memory_order_relaxed);
  will_read_.store(will_read != 0, std::memory_order_relaxed);
  epoch_.store(ticks_per_frame > 0 ? ++starts_ : 0, std::memory_order_release);
  return true;
}

void DeviceIo::stop() {
  epoch_.store(0, std::memory_order_release);
  if (!started_) return;
  started_ = false;
  const OSStatus status = (*driver_)->StopIO(driver_, device_, kClientID);
  if (status != 0) std::fprintf(stderr, "kavren_audiod: StopIO of device %u answered %d\n", device_, status);
}

bool DeviceIo::read_anchor(Anchor* anchor, uint64_t* epoch) const {
  *epoch = epoch_.load(std::memory_order_acquire);
  if (*epoch == 0) return false;
  *anchor = {sample_time_.load(std::memory_order_relaxed), host_ticks_.load(std::memory_order_relaxed),
             ticks_per_frame_.load(std::memory_order_relaxed), ticks_per_ns_.load(std::memory_order_relaxed),
             will_write_.load(std::memory_order_relaxed), will_read_.load(std::memory_order_relaxed)};
  std::atomic_thread_fence(std::memory_order_acquire);
  return epoch_.load(std::memory_order_relaxed) == *epoch;
}

bool DeviceIo::clock_rate(double* ticks_per_frame, double* ticks_per_ns, uint64_t* epoch) const {
  Anchor anchor;
  if (!read_anchor(&anchor, epoch)) return false;
  *ticks_per_frame = anchor.ticks_per_frame;
  *ticks_per_ns = anchor.ticks_per_ns;
  return true;
}

int64_t DeviceIo::device_time(const Anchor& anchor, int64_t cycle_ns) const {
  const double ticks = static_cast<double>(cycle_ns) * anchor.ticks_per_ns;
  return std::llround(anchor.sample_time + (ticks - anchor.host_ticks) / anchor.ticks_per_frame);
}

// A stream runs on from where its last cycle ended, so that no frame is skipped or repeated; an
// output is set onto the clock at its first cycle after IO started, and again when it drifted off
// (the graph changed its quantum, or the node was not run for a while).
void DeviceIo::place(StreamPosition& position, uint64_t epoch, int64_t target) const {
  if (position.epoch != epoch || std::llabs(position.next - target) > kToleranceFrames) {
    position.next = target;
    position.epoch = epoch;
  }
}

void DeviceIo::place_input(StreamPosition& position, uint64_t epoch, const Anchor& anchor, UInt32 count,
                           int64_t cycle_ns) const {
  const auto cycle_length_ns = static_cast<int64_t>(count * anchor.ticks_per_frame / anchor.ticks_per_ns);
  const bool output_runs = written_epoch_ == epoch && std::llabs(cycle_ns - written_at_ns_) <= 4 * cycle_length_ns;
  if (!output_runs) {
    place(position, epoch, device_time(anchor, cycle_ns) - count - kInputMarginFrames);
    return;
  }
  // Right behind what was written, where the input goes on to anyway while the output runs
  // every cycle (give or take the frames a converter adds or takes). Never past it; and half a
  // cycle or more behind it (the output missed a cycle and was set back onto the clock) the input
  // skips ahead, over the stretch nobody wrote, instead of staying a cycle late from then on.
  const int64_t latest = written_end_ - kInputMarginFrames - count;
  if (position.epoch != epoch || position.next > latest || position.next < latest - count / 2) {
    position.next = latest;
    position.epoch = epoch;
  }
}

void DeviceIo::run(UInt32 operation, AudioObjectID stream, const Anchor& anchor, int64_t time, int64_t trail,
                   float* frames, UInt32 count, UInt32 channels) {
  const AudioServerPlugInDriverInterface& table = **driver_;
  AudioServerPlugInIOCycleInfo info = {};
  info.mIOCycleCounter = ++cycles_;
  info.mNominalIOBufferFrameSize = count;
  info.mDeviceHostTicksPerFrame = anchor.ticks_per_frame;
  const bool write = operation == kAudioServerPlugInIOOperationWriteMix;
  table.BeginIOOperation(driver_, device_, kClientID, operation, count, &info);
  for (UInt32 done = 0; done < count;) {
    const UInt32 part = count - done < kMaxFramesPerCall ? count - done : kMaxFramesPerCall;
    const auto at = static_cast<double>(time + done);
    info.mOutputTime.mSampleTime = write ? at : at + static_cast<double>(trail);
    info.mInputTime.mSampleTime = write ? at - static_cast<double>(trail) : at;
    table.DoIOOperation(driver_, device_, stream, kClientID, operation, part, &info, frames + size_t{done} * channels,
                        nullptr);
    done += part;
  }
  table.EndIOOperation(driver_, device_, kClientID, operation, count, &info);
}

void DeviceIo::write_output(StreamPosition& position, AudioObjectID stream, const float* frames, UInt32 count,
                            UInt32 channels, int64_t cycle_ns) {
  Anchor anchor;
  uint64_t epoch = 0;
  if (count == 0 || !read_anchor(&anchor, &epoch) || !anchor.will_write) return;
  place(position, epoch, device_time(anchor, cycle_ns));
  // Write-mix leaves the buffer as it is; the driver's table takes a mutable pointer.
  run(kAudioServerPlugInIOOperationWriteMix, stream, anchor, position.next, count + kInputMarginFrames,
      const_cast<float*>(frames), count, channels);
  position.next += count;
  written_end_ = position.next;
  written_at_ns_ = cycle_ns;
  written_epoch_ = epoch;
}

void DeviceIo::read_input(StreamPosition& position, AudioObjectID stream, float* frames, UInt32 count,
                          UInt32 channels, int64_t cycle_ns) {
  Anchor anchor;
  uint64_t epoch = 0;
  if (count == 0) return;
  if (!read_anchor(&anchor, &epoch) || !anchor.will_read) {
    std::memset(frames, 0, size_t{count} * channels * sizeof(float));
    return;
  }
  place_input(position, epoch, anchor, count, cycle_ns);
  run(kAudioServerPlugInIOOperationReadInput, stream, anchor, position.next, count + kInputMarginFrames, frames,
      count, channels);
  position.next += count;
}

}  // namespace kavren::audiod
