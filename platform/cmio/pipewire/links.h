// Internal: the links that reach our nodes, each followed through its state (link_state.*), and
// what they bring. Into a sink, a feeder: who it is is decided for each link, when it starts to
// work and again at each change of its format, from the process of the client that made the
// feeding node as it is at that moment (peers.*): the same process with the same program is the
// same feeder, anything else a new one, decided on afresh. Nothing about a feeder is kept from one
// decision to the next. Out of the source, a consumer that starts the stream. Loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kavren/cmio/extension.h"
#include "kavren/pipewire/properties.h"
#include "link_state.h"

namespace kavren::cmio::pipewire {

class ServiceConnection;

class Links {
 public:
  explicit Links(ServiceConnection& service);
  ~Links();

  // A link global of the registry: followed when it reaches one of our nodes.
  void added(uint32_t id, const kavren::pipewire::Properties& props);
  void removed(uint32_t id);
  // The connection goes: every link goes, its feeder with it.
  void clear();
  // The nodes that feed `node` through links.
  std::vector<uint32_t> feeding(uint32_t node) const;

 private:
  struct Link;
  static void on_info(void* data, const pw_link_info* info);
  void reported(Link& link, pw_link_state state, bool new_format);
  // Its feeder or consumer comes (the link works) or goes (the link failed or went).
  void announce(Link& link);
  void withdraw(Link& link);
  void feeder_came(Link& link);
  void feeder_went(Link& link);
  void feeder_format_changed(Link& link);
  // A link negotiated again between running nodes is left paused: our node starts again.
  void restart_nodes(const Link& link);
  void forget(Link& link);

  ServiceConnection& service_;
  std::map<uint32_t, std::unique_ptr<Link>> links_;  // by link id
};

}  // namespace kavren::cmio::pipewire
