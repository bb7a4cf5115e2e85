// What both kinds of node share.
#include "node.h"

#include "publication.h"
#include "service_connection.h"

namespace kavren::cmio::pipewire {

Node::Node(ServiceConnection& service, const char* kind, core::Ref<Stream> served, pw_properties* props)
    : service_(service), served_(std::move(served)), kind_(kind) {
  stream_ = pw_stream_new(service_.connection().core(), served_->localized_name().c_str(), props);
}

Node::~Node() {
  if (stream_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
}

uint32_t Node::node_id() const { return stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID; }

void Node::restart() {
  if (stream_ == nullptr) return;
  pw_stream_set_active(stream_, false);
  pw_stream_set_active(stream_, true);
}

// The stream learns its node id as it is first paused, and forgets it when the server removed the
// node; both come with a change of state.
void Node::state_changed(pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) {
    service_log().log_error("%{public}s node error: %{public}s", kind_, error != nullptr ? error : "unknown");
  }
  const uint32_t id = node_id();
  if (id != indexed_id_) {
    service_.publication().node_id_changed(this, indexed_id_, id);
    indexed_id_ = id;
  }
  if (state == PW_STREAM_STATE_PAUSED && !published_) {
    published_ = true;
    service_.publication().node_published();
  }
}

}  // namespace kavren::cmio::pipewire
