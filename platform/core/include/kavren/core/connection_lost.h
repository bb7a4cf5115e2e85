// Whether an error a media server connection reports (a negative errno, as libpipewire's core
// error event carries it) means the server is gone. Mostly a hang-up (EPIPE); but when the server
// ends between the loop's poll and its reading of the socket, the reset itself is reported
// (ECONNRESET), typically for a connection made to a server that was already shutting down. Either
// way the connection has dropped its socket and reports nothing more: connect again.
#pragma once

#include <cerrno>

namespace kavren::core {

constexpr bool connection_lost(int res) { return res == -EPIPE || res == -ECONNRESET; }

}  // namespace kavren::core
