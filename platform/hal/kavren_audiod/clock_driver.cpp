/*
 * Paces graph cycles with a one-shot timer on the data loop. Calls from the main loop are packed
 * into an Update; apply() stores each on the data loop, then rearm() decides whether the timer
 * runs. Each expiry enters cycle(), which takes the cycle's times from the device clock, writes
 * them to the shared clock area, starts the node and sets the timer again.
 */
#include "clock_driver.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <ctime>

namespace kavren::audiod {
namespace {

// The graph's length and rate while the server has not set them yet.
constexpr uint32_t kDefaultQuantum = 1024;
constexpr uint32_t kDefaultRate = 48000;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

timespec at(int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

}  // namespace

// The message from the main loop to the data loop: area counts only for kClock and kPosition,
// streaming only for kStreaming.
struct ClockDriver::Update {
  enum Kind { kCreate, kDestroy, kClock, kPosition, kStreaming } kind;
  void* area;
  bool streaming;
};

ClockDriver::ClockDriver(pw_loop* data_loop, void (*start)(void*), void* node, AudioServerPlugInDriverRef driver,
                         AudioObjectID device, const DeviceIo& io)
    : loop_(data_loop), start_(start), node_(node), clock_(driver, device, io) {
  hand_over({Update::kCreate, nullptr, false});
}

// Waits until the timer is gone from the data loop, so no expiry can reach a destroyed object.
ClockDriver::~ClockDriver() { hand_over({Update::kDestroy, nullptr, false}); }

void ClockDriver::io_changed(uint32_t id, void* area, uint32_t size) {
  // An area too small for its struct is stored as null, which makes driving() false and rests the
  // timer.
  if (id == SPA_IO_Clock) hand_over({Update::kClock, size >= sizeof(spa_io_clock) ? area : nullptr, false});
  if (id == SPA_IO_Position) hand_over({Update::kPosition, size >= sizeof(spa_io_position) ? area : nullptr, false});
}

void ClockDriver::set_streaming(bool streaming) { hand_over({Update::kStreaming, nullptr, streaming}); }

void ClockDriver::hand_over(const Update& update) {
  // The true makes the call wait, so the change is in force on return.
  pw_loop_invoke(loop_, apply, 0, &update, sizeof update, true, this);
}

int ClockDriver::apply(spa_loop*, bool, uint32_t, const void* data, size_t, void* user) {
  auto* self = static_cast<ClockDriver*>(user);
  const auto& update = *static_cast<const Update*>(data);
  switch (update.kind) {
    case Update::kCreate:
      self->timer_ = pw_loop_add_timer(self->loop_, on_timer, self);
      break;
    case Update::kDestroy:
      if (self->timer_ != nullptr) pw_loop_destroy_source(self->loop_, self->timer_);
      self->timer_ = nullptr;
      self->armed_ = false;
      break;
    case Update::kClock:
      self->clock_io_ = static_cast<spa_io_clock*>(update.area);
      break;
    case Update::kPosition:
      self->position_ = static_cast<spa_io_position*>(update.area);
      break;
    case Update::kStreaming:
      self->streaming_ = update.streaming;
      break;
  }
  self->rearm();
  return 0;
}

bool ClockDriver::driving() const {
  return clock_io_ != nullptr && position_ != nullptr && position_->clock.id == clock_io_->id;
}

void ClockDriver::rearm() {
  if (timer_ == nullptr) return;
  const bool wanted = streaming_ && driving();
  // Without a change the timer is left alone, so a repeated update neither restarts the clock nor
  // starts an extra cycle.
  if (wanted == armed_) return;
  armed_ = wanted;
  if (wanted) {
    clock_.restart();
    // An absolute time that has already come makes the timer fire at once.
    timespec now = at(monotonic_ns());
    pw_loop_update_timer(loop_, timer_, &now, nullptr, true);
  } else {
    pw_loop_update_timer(loop_, timer_, nullptr, nullptr, false);
  }
}

bool ClockDriver::current_cycle(int64_t* ns, uint32_t* frames) const {
  // On false the outputs are left as they were, so a caller must not read them.
  if (!armed_ || !driving()) return false;
  *ns = cycle_ns_;
  *frames = cycle_frames_;
  return true;
}

void ClockDriver::on_timer(void* data, uint64_t) { static_cast<ClockDriver*>(data)->cycle(); }

// One cycle: the clock every node of the graph reads, then the cycle itself, then the timer for
// the next one. While IO is stopped (the plug-in refused it) the cycles run on the host clock, so
// the applications linked to the device are not held up.
void ClockDriver::cycle() {
  if (!armed_ || !driving()) return;
  const uint64_t quantum = position_->clock.duration;
  const uint32_t frames = quantum > 0 && quantum <= UINT32_MAX ? static_cast<uint32_t>(quantum) : kDefaultQuantum;
  const uint32_t rate = position_->clock.rate.denom > 0 ? position_->clock.rate.denom : kDefaultRate;
  const int64_t now = monotonic_ns();
  DeviceClock::Cycle cycle{};
  // Without a device time the cycle starts now: 1,024 frames at 48,000 Hz put the next one
  // 21,333,333 ns later.
  if (!clock_.next(frames, rate, now, &cycle)) cycle = {now, now + int64_t{frames} * 1'000'000'000 / rate, frames};

  clock_io_->nsec = static_cast<uint64_t>(cycle.nsec);
  clock_io_->position += cycle.advance;
  clock_io_->duration = frames;
  clock_io_->delay = 0;
  clock_io_->rate_diff = 1.0;
  clock_io_->next_nsec = static_cast<uint64_t>(cycle.next_nsec);
  cycle_ns_ = cycle.nsec;
  cycle_frames_ = frames;
  // The clock area, cycle_ns_ and cycle_frames_ are filled before this, so whatever the start runs
  // reads the new cycle.
  start_(node_);

  // An absolute time, so the time spent in start_ does not push later cycles back.
  timespec next = at(cycle.next_nsec);
  pw_loop_update_timer(loop_, timer_, &next, nullptr, true);
}

}  // namespace kavren::audiod
