// The two submitting functions, and the queue, delegate and request list they create on first use.
#include <mutex>
#include <vector>

#include "kavren/dispatch/once.h"
#include "kavren_ids.h"
#include "sx_delegate.h"
#include "sx_fields.h"

namespace ks = kavren::sysext;
namespace kd = kavren::dispatch;
using kavren::core::Ref;
using namespace kavren::sx;

namespace {

// Made once, never released: requests may answer at any time until the process ends.
kd::OnceToken g_once;
kd::Queue* g_queue = nullptr;
SXDelegate* g_delegate = nullptr;
std::vector<Ref<ks::Request>>* g_requests = nullptr;  // touched only on g_queue

kd::Queue* sx_queue() {
  kd::once(g_once, [] {
    g_queue = kd::Queue::make_serial(kavren::kSysextQueueLabel).detach();
    g_delegate = new SXDelegate;
    g_requests = new std::vector<Ref<ks::Request>>;
  });
  return g_queue;
}

// The request joins the list before it is submitted, so on the serial queue the append runs
// before any of its callbacks.
void submit(Ref<ks::Request> request) {
  request->set_delegate(g_delegate);
  g_queue->async([request] { g_requests->push_back(request); });
  ks::submit_request(request.get());
}

}  // namespace

extern "C" int32_t sx_activate(const char* bundle_id) {
  kd::Queue* queue = sx_queue();
  const std::string_view id = bundle_id != nullptr ? bundle_id : "";
  {
    std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
    g_same = 0;
  }
  set_state(kStateWaiting, 0, kMsgWaiting);
  submit(ks::Request::make_activation(id, queue));
  return 0;
}

extern "C" int32_t sx_query(const char* bundle_id) {
  kd::Queue* queue = sx_queue();
  const std::string_view id = bundle_id != nullptr ? bundle_id : "";
  {
    std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
    g_props = kPropsWaiting;
  }
  submit(ks::Request::make_properties(id, queue));
  return 0;
}
