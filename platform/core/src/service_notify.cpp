/*
 * Sends a state string as one datagram to the Unix socket named in NOTIFY_SOCKET, the way systemd
 * services report readiness. Without that variable nothing is sent and the result is false.
 */
#include "kavren/core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kavren::core {

bool notify_service_manager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  // A name that fills sun_path completely is refused too, which leaves room for the terminating
  // zero.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Counts only the bytes of the name, because in an abstract address trailing zeros would be part
  // of it.
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), address_length);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

void notify_ready() {
  static std::atomic<bool> sent{false};
  // exchange lets a single caller through, even when several threads report at once.
  if (!sent.exchange(true)) notify_service_manager("READY=1");
}

}  // namespace kavren::core
