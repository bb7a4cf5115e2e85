/*
 * Completes work once per token; concurrent callers block until it has finished.
 */
#include "kavren/dispatch/once.h"

namespace kavren::dispatch {

void once(OnceToken& token, const Work& work) { std::call_once(token.flag_, work); }

}  // namespace kavren::dispatch
