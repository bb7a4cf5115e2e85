// The scripted back end of submit_request: requests are recorded for the test to answer.
#include <mutex>

#include "kavren/sysext/scripted.h"

namespace kavren::sysext {

namespace {

struct Submitted {
  std::mutex mutex;
  std::vector<core::Ref<Request>> requests;
};

Submitted& recorded() {
  static Submitted* const s = new Submitted;  // never destroyed: requests may arrive at exit
  return *s;
}

}  // namespace

void submit_request(Request* request) {
  if (request == nullptr) return;
  std::lock_guard<std::mutex> lock(recorded().mutex);
  // The list holds its own reference, so a request outlives its submitter's until clear drops it.
  recorded().requests.push_back(core::Ref<Request>::retain(request));
}

namespace scripted {

std::vector<core::Ref<Request>> submitted() {
  std::lock_guard<std::mutex> lock(recorded().mutex);
  // The copy is made under the lock and holds its own references, so a later clear leaves the
  // caller's requests valid.
  return recorded().requests;
}

void clear() {
  // Locals are destroyed in reverse order, so this must stay declared above the lock: a request
  // whose release led back to submit_request would otherwise block on a mutex this thread already
  // holds.
  std::vector<core::Ref<Request>> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(recorded().mutex);
  dropped.swap(recorded().requests);
}

ReplacementAction ask_replacement(Request* request, const ExtensionProperties& existing,
                                  const ExtensionProperties& replacement) {
  // This is also the answer when deliver drops the call for want of a delegate or queue.
  ReplacementAction action = ReplacementAction::kReplace;
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) {
    action = d.action_for_replacing(request, existing, replacement);
  });
  return action;
}

void needs_user_approval(Request* request) {
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) { d.needs_user_approval(request); });
}

// Answering leaves the request in the recorded list; only clear takes it out.
void finish(Request* request, RequestResult result) {
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) { d.did_finish(request, result); });
}

void fail(Request* request, const Error& error) {
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) { d.did_fail(request, error); });
}

void found_properties(Request* request, const std::vector<ExtensionProperties>& properties) {
  deliver(request, Delivery::kWait,
          [&](RequestDelegate& d) { d.found_properties(request, properties); });
}

}  // namespace scripted
}  // namespace kavren::sysext
