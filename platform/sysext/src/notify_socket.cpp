#include "notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kavren::sysext::linux_manager {

NotifySocket::NotifySocket() {
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "kavren-notify-XXXXXX").string();
  if (ec || mkdtemp(folder.data()) == nullptr) {  // mode 0700: only this user reaches the socket
    err_ = ec ? ec.value() : errno;
    return;
  }
  folder_ = folder;
  path_ = folder_ + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) {
    err_ = ENAMETOOLONG;
    return;
  }
  path_.copy(address.sun_path, path_.size());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  // The sender's credentials come with each datagram, so readiness is taken from the started
  // program alone, as a service manager does for a service's main process.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    err_ = errno;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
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
  bool ready = false;
  for (;;) {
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
}

}  // namespace kavren::sysext::linux_manager
