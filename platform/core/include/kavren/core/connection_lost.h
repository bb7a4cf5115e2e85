// Whether an error event of a media server connection (libpipewire's core error event, which
// names the object the error concerns) means the connection is lost: any error about the core
// object itself (object 0) does, whatever its code. The protocol reports a hang-up as EPIPE, a
// reset as ECONNRESET, a message whose descriptors could not be taken in (the process out of
// descriptors) as EPROTO, and in each case it has stopped reading the connection: nothing more
// will come, the objects made on it are gone or going. A connection whose core reported any other
// error is not trusted either. Errors about other objects (a node, a link) leave it standing.
#pragma once

#include <cstdint>

namespace kavren::core {

constexpr bool connection_lost_on_error(uint32_t object_id) { return object_id == 0; }

}  // namespace kavren::core
