// Whether an error event of a media server connection (libpipewire's core error event, which
// names the object the error concerns) means the connection is lost. The protocol reports a
// hang-up as EPIPE, a reset as ECONNRESET, a message whose descriptors could not be taken in (the
// process out of descriptors) as EPROTO, all on the core object (object 0), and in each case it
// has stopped reading the connection: nothing more will come, the objects made on it are gone or
// going. A connection whose core reported any other error is not trusted either, with one
// exception: ENOENT on the core is the server's notice that a message named an object it had
// already removed ("unknown resource N op:M"), which happens whenever a proxy is destroyed while
// the server is removing its object (a link that failed, a peer that left). The connection is
// sound then. Errors about other objects (a node, a link) leave it standing.
#pragma once

#include <cerrno>
#include <cstdint>

namespace kavren::core {

constexpr bool connection_lost_on_error(uint32_t object_id, int res) { return object_id == 0 && res != -ENOENT; }

}  // namespace kavren::core
