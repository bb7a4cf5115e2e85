// Dispatch queues (the libdispatch stand-in): serial queues with a label (one worker thread, work
// runs one item at a time in submission order) and the global concurrent queue (a small pool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavren/core/object.h"

namespace kavren::dispatch {

using Work = std::function<void()>;

class Queue final : public core::Counted<Queue, core::fourcc("dspq")> {
 public:
  // A serial queue. The queue lives while references to it exist; work already submitted still
  // runs after the last reference is dropped.
  static core::Ref<Queue> make_serial(std::string_view label);

  // Runs work on the queue later; returns at once.
  void async(Work work);
  // Runs work on the queue and waits until it has run, so a test can drain a serial queue. On a
  // serial queue called from its own work, and on the concurrent queue, work runs on the calling
  // thread.
  void sync(const Work& work);

  const std::string& label() const;
  bool is_serial() const;
  // True while the calling thread runs work of this queue.
  bool is_current() const;

  static void describe(const core::Object* self, std::string* out);

  struct State;

 private:
  friend class core::Counted<Queue, core::fourcc("dspq")>;
  friend Queue* global_queue();
  Queue(std::string label, int workers, uint32_t flags);
  ~Queue();
  std::shared_ptr<State> state_;
};

// The global concurrent queue (default priority). Never destroyed; no reference is handed out.
Queue* global_queue();

// Runs work on queue once, delay_ns nanoseconds of the layer's clock from now (dispatch_after).
// The queue is kept alive until then.
void after(uint64_t delay_ns, Queue* queue, Work work);

}  // namespace kavren::dispatch
