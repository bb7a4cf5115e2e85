// Counting semaphores with a time-out on the layer's clock.
#pragma once

#include <cstdint>
#include <memory>

#include "kavren/core/object.h"

namespace kavren::dispatch {

inline constexpr uint64_t kForever = UINT64_MAX;
inline constexpr core::Status kStatusTimedOut = 1;  // wait() result when the time-out passed

class Semaphore final : public core::Counted<Semaphore, core::fourcc("dsem")> {
 public:
  // A semaphore with an initial count (0 or more; none for a negative count).
  static core::Ref<Semaphore> make(int64_t count);

  void signal();
  // Takes one count, waiting at most timeout_ns nanoseconds of the layer's clock (kForever: no
  // limit). Returns kStatusOk, or kStatusTimedOut when the time-out passed first.
  core::Status wait(uint64_t timeout_ns);

  static void describe(const core::Object* self, std::string* out);

  struct State;

 private:
  friend class core::Counted<Semaphore, core::fourcc("dsem")>;
  explicit Semaphore(int64_t count);
  ~Semaphore() = default;
  std::shared_ptr<State> state_;
};

}  // namespace kavren::dispatch
