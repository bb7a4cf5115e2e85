// Once-only initialisation (dispatch_once's stand-in): concurrent first callers wait until the one
// that runs the work has finished; the work runs exactly once per token.
#pragma once

#include <mutex>

#include "kavren/dispatch/queue.h"

namespace kavren::dispatch {

class OnceToken {
 private:
  friend void once(OnceToken& token, const Work& work);
  std::once_flag flag_;
};

void once(OnceToken& token, const Work& work);

}  // namespace kavren::dispatch
