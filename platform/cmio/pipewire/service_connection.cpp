// The extension's connection: what reaches it from the server goes to the part it concerns.
#include "service_connection.h"

#include <string_view>

#include "renegotiation.h"
#include "sink_node.h"

namespace kavren::cmio::pipewire {

const log::Logger& service_log() {
  static const log::Logger* const log = new log::Logger("cmio.pipewire", "service");  // the loop logs until the end
  return *log;
}

ServiceConnection& ServiceConnection::instance() {
  static ServiceConnection* const connection = new ServiceConnection();  // never destroyed: its loop runs to the end
  return *connection;
}

ServiceConnection::ServiceConnection() : completions_(dispatch::Queue::make_serial("cmio.service.completions")) {}

void ServiceConnection::serve(Provider* provider) {
  Lock lock(*this);
  if (!publication_.add(provider)) return;
  if (connection_.connected()) {
    publication_.publish(provider);
  } else {
    connection_.keep();
  }
}

void ServiceConnection::connected() { publication_.publish_all(); }

// Every peer of the old server is gone with it: the streams they started stop.
void ServiceConnection::disconnecting() {
  links_.clear();
  publication_.clear();
  peers_.clear();
}

void ServiceConnection::global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) {
  if (std::string_view(type) == PW_TYPE_INTERFACE_Link) {
    links_.added(id, props);
  } else {
    peers_.global_added(id, type, props);
  }
}

void ServiceConnection::global_removed(uint32_t id) {
  links_.removed(id);
  if (peers_.global_removed(id)) publication_.node_gone(id);
}

void ServiceConnection::renegotiate_links_into(uint32_t node_id, std::function<void()> done) {
  suspend_for_renegotiation(connection_, node_id, links_.feeding(node_id), std::move(done));
}

}  // namespace kavren::cmio::pipewire
