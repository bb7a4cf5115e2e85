#include "notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kavren::sysext::linux_manager {

// An abstract socket whose name the kernel picks: it is unique, and nothing is left on disk even
// when the host dies while a program starts. Any local process could send to it, so only datagrams
// whose credentials (attached by the kernel) name the started program count.
NotifySocket::NotifySocket() {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof address.sun_family;  // no name: the kernel chooses one
  const int on = 1;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    err_ = errno;
    return;
  }
  length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    err_ = errno;
    return;
  }
  const size_t name_length = length - offsetof(sockaddr_un, sun_path);
  if (name_length < 2 || address.sun_path[0] != '\0') {
    err_ = EADDRNOTAVAIL;
    return;
  }
  name_.assign(1, '@');  // the form NOTIFY_SOCKET gives an abstract name in
  name_.append(address.sun_path + 1, name_length - 1);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

bool says_ready(std::string_view message) {
  while (!message.empty()) {
    const size_t end = message.find('\n');
    if (message.substr(0, end) == "READY=1") return true;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return false;
}

bool NotifySocket::ready_from(pid_t pid) {
  constexpr int kPerCall = 64;  // a sender that floods the socket cannot hold the caller here
  bool ready = false;
  for (int count = 0; count < kPerCall; ++count) {
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ready;  // nothing more waiting
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred sender{};
    std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
    if (sender.pid == pid && (message.msg_flags & MSG_TRUNC) == 0 &&
        says_ready(std::string_view(data, static_cast<size_t>(n)))) {
      ready = true;
    }
  }
  return ready;
}

}  // namespace kavren::sysext::linux_manager
