// Timer sources on a queue: first fire, repeat interval and leeway, all on the layer's clock.
// The handler runs on the timer's queue. Cancellation is checked on the queue right before each
// run, so once cancel() has returned no run starts again, also not for a fire that was already due
// or already handed to the queue (a run that had started before keeps going). Dropping the last
// reference cancels the timer.
// A fire that finds the queue still busy with an earlier fire, or that was missed by a jump of the
// test clock, is merged into the next: the timer keeps its phase (start + k × interval).
#pragma once

#include <cstdint>

#include "kavren/core/object.h"
#include "kavren/dispatch/queue.h"

namespace kavren::dispatch {

inline constexpr uint64_t kNever = UINT64_MAX;  // interval of a timer that fires once

class Timer final : public core::Counted<Timer, core::fourcc("dtmr")> {
 public:
  static core::Ref<Timer> make(Queue* queue);

  // start_ns: host time (core::host_time_ns) of the first fire; use host_time_ns() for "now".
  void set_schedule(uint64_t start_ns, uint64_t interval_ns, uint64_t leeway_ns);
  void set_handler(Work handler);
  // Starts the timer with the schedule set; a second call does nothing.
  void resume();
  void cancel();
  bool is_cancelled() const;

  uint64_t interval_ns() const;
  uint64_t leeway_ns() const;

  static void describe(const core::Object* self, std::string* out);

  struct State;

 private:
  friend class core::Counted<Timer, core::fourcc("dtmr")>;
  explicit Timer(Queue* queue);
  ~Timer();
  std::shared_ptr<State> state_;
};

}  // namespace kavren::dispatch
