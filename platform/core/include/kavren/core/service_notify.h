// Telling the program that started us that we are ready, in the protocol service managers speak:
// one datagram "READY=1" to the Unix socket named by NOTIFY_SOCKET (a path, or "@name" for the
// abstract namespace). Without NOTIFY_SOCKET there is no one to tell and nothing is sent.
#pragma once

#include <string_view>

namespace kavren::core {

// Sends `state` (for example "READY=1") to the notify socket; true when it was delivered.
bool notify_service_manager(std::string_view state);

// notify_service_manager("READY=1"), sent at most once per process.
void notify_ready();

}  // namespace kavren::core
