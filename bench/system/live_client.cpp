/*
 * Keeps one stream per follower open on a node that matches it. Registry events fill each
 * follower's map of ids and serials; a match opens a stream when none is open, and removal of the
 * open node moves on to another listed one.
 */
#include "live_client.h"

#include <cstring>

namespace kavren::bench {

LiveClient::LiveClient(std::vector<NodeFollower*> followers) {
  kavren::pipewire::ThreadLoop::Lock lock(loop_);
  for (NodeFollower* f : followers) followed_.push_back({f, {}, PW_ID_ANY, nullptr});
  connection_.keep();
}

LiveClient::~LiveClient() {
  kavren::pipewire::ThreadLoop::Lock lock(loop_);
  for (Followed& f : followed_) close(f);
  followed_.clear();  // a node listed while the connection goes opens nothing
}

void LiveClient::disconnecting() {
  for (Followed& f : followed_) {
    // Streams belong to the core that is about to go, so they are destroyed first. The listed ids
    // go too, since the next server numbers its nodes afresh.
    close(f);
    f.nodes.clear();
  }
  ++lost_;
}

void LiveClient::global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* serial = props.find(PW_KEY_OBJECT_SERIAL);
  if (serial == nullptr) return;
  for (Followed& f : followed_) {
    if (!f.follower->matches(props)) continue;
    f.nodes[id] = serial;
    if (f.stream == nullptr) open_any(f);
  }
}

void LiveClient::global_removed(uint32_t id) {
  for (Followed& f : followed_) {
    if (f.nodes.erase(id) == 0 || f.open_node != id) continue;
    close(f);
    open_any(f);  // another node of the kind, if the registry lists one
  }
}

void LiveClient::open_any(Followed& f) {
  if (f.nodes.empty()) return;
  // The map is ordered by id, so the lowest listed id is taken.
  const auto& [id, serial] = *f.nodes.begin();
  f.stream = f.follower->open(connection_.core(), serial.c_str());
  f.open_node = f.stream != nullptr ? id : PW_ID_ANY;
}

void LiveClient::close(Followed& f) {
  if (f.stream != nullptr) pw_stream_destroy(f.stream);
  f.stream = nullptr;
  f.open_node = PW_ID_ANY;
}

}  // namespace kavren::bench
