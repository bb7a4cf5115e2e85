// Makes the PipeWire server report an error on the core object of each connection a process
// holds, through the server's own client interface, as the protocol does when a connection
// fails; the connection itself stays open. The error reaches the program as any connection error
// would, so a test can show what the program does with one.
#pragma once

#include <sys/types.h>

namespace kavren::test {

// Reaches the server this process's environment names. `res` is a negative errno. True when the
// process had a connection and the server took the request.
bool send_core_error(pid_t pid, int res);

}  // namespace kavren::test
