// Following the links that reach our nodes.
#include "links.h"

#include "client_queue_bridge.h"
#include "peers.h"
#include "publication.h"
#include "service_connection.h"
#include "sink_node.h"
#include "source_node.h"

namespace kavren::cmio::pipewire {

// Follows each link that touches one of our nodes and passes its effects on to them. The server's
// reports reach on_info(), reported() has step_link() judge them, and the resulting step brings or
// removes a feeder at the sink and a consumer at the source. Each handler looks up the nodes by id
// when it runs, and does nothing for an end that is not ours.
struct Links::Link {
  Links* links = nullptr;
  uint32_t id = SPA_ID_INVALID;
  uint32_t output_node = SPA_ID_INVALID;
  uint32_t input_node = SPA_ID_INVALID;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  LinkState state = LinkState::kNegotiating;
  core::Ref<Client> feeder;  // into a sink: the client decided on for it, while announced
};

Links::Links(ServiceConnection& service) : service_(service) {}
Links::~Links() {
  for (auto& [id, link] : links_) forget(*link);
}

void Links::added(uint32_t id, const kavren::pipewire::Properties& props) {
  // Static because the proxy keeps a pointer to the table, not a copy of it.
  static const pw_link_events events = [] {
    pw_link_events e{};
    e.version = PW_VERSION_LINK_EVENTS;
    e.info = on_info;
    return e;
  }();
  const uint32_t output_node = props.id(PW_KEY_LINK_OUTPUT_NODE), input_node = props.id(PW_KEY_LINK_INPUT_NODE);
  const Publication& publication = service_.publication();
  if (!publication.ours(output_node) && !publication.ours(input_node)) return;
  auto link = std::make_unique<Link>();
  link->links = this;
  link->id = id;
  link->output_node = output_node;
  link->input_node = input_node;
  link->proxy = service_.connection().bind<pw_proxy>(id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK);
  // A link that cannot be bound is not followed at all, so each entry of links_ has a proxy and a
  // listener for forget() to undo.
  if (link->proxy == nullptr) return;
  // The listener gets the Link's heap address, which stays the same when the unique_ptr moves into
  // the map.
  pw_link_add_listener(reinterpret_cast<pw_link*>(link->proxy), &link->listener, &events, link.get());
  links_[id] = std::move(link);
  if (SinkNode* sink = publication.sink_at(input_node)) sink->link_made(id);
}

void Links::removed(uint32_t id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  std::unique_ptr<Link> link = std::move(it->second);
  // Out of the map before the nodes are told, so feeding() no longer lists it; the local pointer
  // keeps the Link alive for the calls below.
  links_.erase(it);
  // A link that failed earlier was withdrawn then, so only an announced one is withdrawn here.
  // link_gone() is called either way, as link_made() did not wait for the link to work.
  if (link_announced(link->state)) withdraw(*link);
  if (SinkNode* sink = service_.publication().sink_at(link->input_node)) sink->link_gone(id);
  forget(*link);
}

void Links::clear() {
  for (auto& [id, link] : links_) {
    // Feeders are retired straight away, without telling the sinks or sources that the links went.
    if (link->feeder) service_.bridge().retire(std::move(link->feeder));
    forget(*link);
  }
  links_.clear();
}

std::vector<uint32_t> Links::feeding(uint32_t node) const {
  std::vector<uint32_t> out;
  for (const auto& [id, link] : links_) {
    if (link->input_node == node) out.push_back(link->output_node);
  }
  return out;
}

void Links::on_info(void* data, const pw_link_info* info) {
  auto* link = static_cast<Link*>(data);
  // Reports that leave the state unchanged are dropped; a new format counts only when it comes
  // along with a state.
  if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) == 0) return;
  link->links->reported(*link, info->state, (info->change_mask & PW_LINK_CHANGE_MASK_FORMAT) != 0);
}

void Links::reported(Link& link, pw_link_state state, bool new_format) {
  const LinkStep step = step_link(link.state, state, new_format);
  // Stored first, so the handlers find the link in its new state. A format change needs an
  // announced link and an announcement one that is not, so a single report never asks for both.
  // The restart comes last, once the feeder is settled.
  link.state = step.next;
  if (step.format_changed) feeder_format_changed(link);
  if (step.announce) announce(link);
  if (step.withdraw) withdraw(link);
  if (step.restart_nodes) restart_nodes(link);
}

void Links::announce(Link& link) {
  feeder_came(link);
  Publication& publication = service_.publication();
  if (SourceNode* source = publication.source_at(link.output_node)) {
    source->consumer_linked(link.id, service_.peers().consumer_of(link.input_node));
  }
}

void Links::withdraw(Link& link) {
  feeder_went(link);
  if (SourceNode* source = service_.publication().source_at(link.output_node)) source->consumer_unlinked(link.id);
}

void Links::feeder_came(Link& link) {
  SinkNode* sink = service_.publication().sink_at(link.input_node);
  if (sink == nullptr) return;
  link.feeder = service_.peers().feeder_of(link.output_node);
  sink->feeder_linked(link.id, link.output_node, link.feeder.get());
}

void Links::feeder_went(Link& link) {
  // Without a feeder the link does not lead into a sink of ours, or has been withdrawn already.
  if (!link.feeder) return;
  if (SinkNode* sink = service_.publication().sink_at(link.input_node)) sink->feeder_unlinked(link.id);
  service_.bridge().retire(std::move(link.feeder));
}

void Links::feeder_format_changed(Link& link) {
  if (!link.feeder) return;
  core::Ref<Client> now = service_.peers().feeder_of(link.output_node);
  // The same process with the same signing identifier keeps its feeder and the verdict on it. If
  // either differs, the old feeder goes first, because the new one is filed under the same link
  // id.
  if (now->pid() == link.feeder->pid() && now->signing_identifier() == link.feeder->signing_identifier()) return;
  feeder_went(link);
  feeder_came(link);
}

void Links::restart_nodes(const Link& link) {
  if (SinkNode* sink = service_.publication().sink_at(link.input_node)) sink->restart();
  if (SourceNode* source = service_.publication().source_at(link.output_node)) source->restart();
}

void Links::forget(Link& link) {
  // The hook sits inside the Link and is chained into the proxy's listener list, so it is taken
  // out before the proxy is destroyed and the Link freed.
  spa_hook_remove(&link.listener);
  pw_proxy_destroy(link.proxy);
}

}  // namespace kavren::cmio::pipewire
