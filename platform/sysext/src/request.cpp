/*
 * Builds activation and properties requests and carries calls to their delegates on the queue each
 * request was given. The two factories differ only in the kind they set, and both hand the new
 * object's first reference to the returned Ref.
 */
#include "kavren/sysext/request.h"

namespace kavren::sysext {

Request::Request(RequestKind kind, std::string_view identifier, dispatch::Queue* queue)
    : kind_(kind), identifier_(identifier), queue_(core::Ref<dispatch::Queue>::retain(queue)) {}

core::Ref<Request> Request::make_activation(std::string_view identifier, dispatch::Queue* queue) {
  return core::Ref<Request>::adopt(new Request(RequestKind::kActivation, identifier, queue));
}

core::Ref<Request> Request::make_properties(std::string_view identifier, dispatch::Queue* queue) {
  return core::Ref<Request>::adopt(new Request(RequestKind::kProperties, identifier, queue));
}

void Request::describe(const core::Object* self, std::string* out) {
  const auto* r = static_cast<const Request*>(self);
  *out = std::string(r->kind_ == RequestKind::kActivation ? "activation" : "properties") +
         " request for " + r->identifier_;
}

// Without a request, delegate or queue the call is dropped silently, so a caller learns nothing
// from the return.
void deliver(Request* request, Delivery delivery, std::function<void(RequestDelegate&)> call) {
  if (request == nullptr || request->delegate() == nullptr || request->queue() == nullptr) return;
  // The request is kept alive until its callback has run.
  auto run = [r = core::Ref<Request>::retain(request), call = std::move(call)] {
    call(*r->delegate());
  };
  // Waiting lets call capture the caller's locals by reference; otherwise it must own whatever it
  // uses.
  if (delivery == Delivery::kWait) {
    request->queue()->sync(run);
  } else {
    request->queue()->async(std::move(run));
  }
}

}  // namespace kavren::sysext
