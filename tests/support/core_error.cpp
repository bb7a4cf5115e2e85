/*
 * Connects to the PipeWire server as a separate client, finds the connections of a given process
 * and asks the server to send each an error on its core object. send_core_error() owns the setup
 * and teardown, and send_on() does the work between them in two round trips: the first collects
 * the matching clients from the registry, the second confirms that the requests were handled. The
 * callbacks share one Session and run inside roundtrip(), on the calling thread.
 */
#include "core_error.h"

#include <pipewire/pipewire.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavren::test {

namespace {

// Ten seconds for each round trip, not for the whole call, since the timer is set again every
// time.
constexpr timespec kAnswerLimit = {10, 0};

// The hooks are linked into PipeWire's listener lists by address and the callbacks get a pointer
// to this object, so it must not be moved or copied once listeners are added.
struct Session {
  pid_t pid = 0;
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_source* limit = nullptr;
  spa_hook core_listener = {};
  spa_hook registry_listener = {};
  int pending = -1;
  bool answered = false;
  std::vector<uint32_t> clients;  // the process's connections
};

void on_done(void* data, uint32_t id, int seq) {
  auto* s = static_cast<Session*>(data);
  // The sequence number ties the answer to the latest sync, so a done event for an earlier one
  // does not end the wait.
  if (id != PW_ID_CORE || seq != s->pending) return;
  s->answered = true;
  pw_main_loop_quit(s->loop);
}

void on_error(void* data, uint32_t id, int, int, const char*) {
  auto* s = static_cast<Session*>(data);
  // An error on the core ends the wait with answered still false, which makes roundtrip() fail.
  // Errors on other objects do not stop it.
  if (id == PW_ID_CORE) pw_main_loop_quit(s->loop);
}

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* s = static_cast<Session*>(data);
  const char* pid = props != nullptr ? spa_dict_lookup(props, PW_KEY_SEC_PID) : nullptr;
  // A client that lists no pid is passed over. A process with several connections has several ids
  // collected.
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0 && pid != nullptr && std::atoi(pid) == s->pid) {
    s->clients.push_back(id);
  }
}

void on_limit(void* data, uint64_t) { pw_main_loop_quit(static_cast<Session*>(data)->loop); }

// Until the server has answered everything sent so far (false at the limit or on an error).
bool roundtrip(Session& s) {
  s.answered = false;
  s.pending = pw_core_sync(s.core, PW_ID_CORE, 0);
  timespec limit = kAnswerLimit;
  // With no interval and a relative time the timer fires once, counted from now. Setting it again
  // also replaces what was left from the previous round trip.
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.limit, &limit, nullptr, false);
  pw_main_loop_run(s.loop);
  return s.answered;
}

bool send_on(Session& s, int res) {
  // The listener keeps a pointer to this table instead of a copy, so it is static and outlives the
  // call.
  static const pw_core_events core_events = [] {
    pw_core_events e = {};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_done;
    e.error = on_error;
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e = {};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
  }();
  pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.registry, &s.registry_listener, &registry_events, &s);
  // The registry's globals arrive before the answer to a sync sent after it, so the client list is
  // complete for that moment.
  if (!roundtrip(s) || s.clients.empty()) return false;
  std::vector<pw_proxy*> bound;
  for (uint32_t id : s.clients) {
    auto* client = static_cast<pw_client*>(pw_registry_bind(s.registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (client == nullptr) continue;
    pw_client_error(client, PW_ID_CORE, res, "error sent by a test");
    bound.push_back(reinterpret_cast<pw_proxy*>(client));
  }
  // Requests are only queued when they are made. This round trip sends them and waits until the
  // server has handled them, which is why the proxies are destroyed afterwards.
  const bool sent = !bound.empty() && roundtrip(s);
  for (pw_proxy* proxy : bound) pw_proxy_destroy(proxy);
  return sent;
}

}  // namespace

bool send_core_error(pid_t pid, int res) {
  pw_init(nullptr, nullptr);
  Session s;
  s.pid = pid;
  s.loop = pw_main_loop_new(nullptr);
  if (s.loop == nullptr) return false;
  s.limit = pw_loop_add_timer(pw_main_loop_get_loop(s.loop), on_limit, &s);
  s.context = pw_context_new(pw_main_loop_get_loop(s.loop), nullptr, 0);
  s.core = s.context != nullptr ? pw_context_connect(s.context, nullptr, 0) : nullptr;
  const bool sent = s.core != nullptr && send_on(s, res);
  // Taken down in reverse order of creation, since each object relies on the one made before it.
  // The null checks cover a setup that stopped halfway.
  if (s.registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
  if (s.core != nullptr) pw_core_disconnect(s.core);
  if (s.context != nullptr) pw_context_destroy(s.context);
  pw_main_loop_destroy(s.loop);
  return sent;
}

}  // namespace kavren::test
