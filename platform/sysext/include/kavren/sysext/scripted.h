// The scripted system-extension manager, for tests: submit_request only records the request, and
// the test plays the manager by delivering any sequence of callbacks. Each delivery runs the
// delegate on the request's queue and returns after it ran, so the test reads the outcome at once.
#pragma once

#include <vector>

#include "kavren/sysext/request.h"

namespace kavren::sysext::scripted {

// Every request submitted since the last clear(), in submission order.
std::vector<core::Ref<Request>> submitted();
void clear();

ReplacementAction ask_replacement(Request* request, const ExtensionProperties& existing,
                                  const ExtensionProperties& replacement);
void needs_user_approval(Request* request);
void finish(Request* request, RequestResult result);
void fail(Request* request, const Error& error);
void found_properties(Request* request, const std::vector<ExtensionProperties>& properties);

}  // namespace kavren::sysext::scripted
