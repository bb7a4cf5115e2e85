#include "control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavren::audiod {

namespace {

constexpr size_t kMaxRequest = 4096;

bool make_address(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  *address = {};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int connect_to(const std::string& path) {
  sockaddr_un address;
  if (!make_address(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool same_user(int fd) {
  ucred credentials = {};
  socklen_t size = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == getuid();
}

void send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string control_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return "";
  return std::string(runtime) + "/kavren/audiod.socket";
}

struct ControlServer::Connection {
  ControlServer* server;
  int fd;
  spa_source* source = nullptr;
  std::string request;
};

std::unique_ptr<ControlServer> ControlServer::open(pw_loop* loop, const std::string& path, Handler handler,
                                                   std::string* error) {
  sockaddr_un address;
  if (!make_address(path, &address)) {
    *error = "no usable control socket path";
    return nullptr;
  }
  if (const int other = connect_to(path); other >= 0) {
    close(other);
    *error = "another kavren_audiod answers at " + path;
    return nullptr;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  mkdir(folder.c_str(), 0700);
  unlink(path.c_str());  // left by a daemon that did not end cleanly
  std::unique_ptr<ControlServer> server(new ControlServer);
  server->loop_ = loop;
  server->path_ = path;
  server->handler_ = std::move(handler);
  server->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->fd_ < 0 || bind(server->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(server->fd_, 8) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  server->source_ = pw_loop_add_io(loop, server->fd_, SPA_IO_IN, false, on_accept, server.get());
  return server;
}

ControlServer::~ControlServer() {
  while (!connections_.empty()) close_connection(connections_.back().get());
  if (source_ != nullptr) pw_loop_destroy_source(loop_, source_);
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

void ControlServer::on_accept(void* data, int fd, uint32_t) {
  auto* server = static_cast<ControlServer*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  if (!same_user(client)) {
    close(client);
    return;
  }
  auto connection = std::make_unique<Connection>(Connection{server, client, nullptr, {}});
  connection->source = pw_loop_add_io(server->loop_, client, SPA_IO_IN | SPA_IO_HUP, false, on_readable,
                                      connection.get());
  server->connections_.push_back(std::move(connection));
}

// A request is read as it comes, without blocking the loop; the answer goes back once its line
// is complete.
void ControlServer::on_readable(void* data, int fd, uint32_t) {
  auto* connection = static_cast<Connection*>(data);
  ControlServer* server = connection->server;
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) connection->request.append(buffer, static_cast<size_t>(n));
  const size_t end = connection->request.find('\n');
  if (end != std::string::npos) {
    send_all(fd, server->handler_(connection->request.substr(0, end)) + "\n");
  } else if (n > 0 && connection->request.size() <= kMaxRequest) {
    return;
  }
  server->close_connection(connection);
}

void ControlServer::close_connection(Connection* connection) {
  pw_loop_destroy_source(loop_, connection->source);
  close(connection->fd);
  std::erase_if(connections_, [&](const auto& held) { return held.get() == connection; });
}

std::string control_request(const std::string& path, const std::string& request) {
  const int fd = connect_to(path);
  if (fd < 0) return "";
  const timeval limit = {10, 0};  // a daemon that stopped answering does not hold the caller
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  send_all(fd, request + "\n");
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

}  // namespace kavren::audiod
