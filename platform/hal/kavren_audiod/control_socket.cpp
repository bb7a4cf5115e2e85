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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

uint64_t monotonic_ns() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // the clock of the loop's timers
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

uint64_t to_ns(std::chrono::milliseconds span) { return uint64_t(span.count()) * 1'000'000u; }

timespec to_timespec(uint64_t ns) { return {time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)}; }

// Failures after which the next accept would fail the same way: out of descriptors or memory.
// Anything else (the peer gave up, a signal) concerns one connection only.
bool accept_would_fail_again(int error) {
  return error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED;
}

// Sends what it can of text from `sent` on without blocking; false when the peer is gone.
bool send_some(int fd, const std::string& text, size_t* sent) {
  while (*sent < text.size()) {
    const ssize_t n = send(fd, text.data() + *sent, text.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    *sent += static_cast<size_t>(n);
  }
  return true;
}

// Sends all of text on a blocking socket; false when the peer is gone.
bool send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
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
  uint64_t deadline_ns;  // monotonic: the end of the time for its request and answer
  spa_source* source = nullptr;
  std::string request;
  std::string answer;  // once the request line is complete
  size_t sent = 0;     // of the answer
};

std::unique_ptr<ControlServer> ControlServer::open(pw_loop* loop, const std::string& path, Handler handler,
                                                   std::string* error, const Limits& limits) {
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
  server->limits_ = limits;
  server->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->fd_ < 0 || bind(server->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(server->fd_, 8) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  server->source_ = pw_loop_add_io(loop, server->fd_, SPA_IO_IN, false, on_accept, server.get());
  server->request_timer_ = pw_loop_add_timer(loop, on_request_time, server.get());
  server->pause_timer_ = pw_loop_add_timer(loop, on_pause_over, server.get());
  if (server->source_ == nullptr || server->request_timer_ == nullptr || server->pause_timer_ == nullptr) {
    *error = std::string("cannot watch the control socket: ") + std::strerror(errno);
    return nullptr;
  }
  return server;
}

ControlServer::~ControlServer() {
  while (!connections_.empty()) close_connection(connections_.back().get());
  for (spa_source* source : {source_, request_timer_, pause_timer_}) {
    if (source != nullptr) pw_loop_destroy_source(loop_, source);
  }
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

// A connection beyond the limit makes room by closing the oldest: a client that connected and
// said nothing does not keep the next one out.
void ControlServer::on_accept(void* data, int fd, uint32_t) {
  auto* server = static_cast<ControlServer*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    if (accept_would_fail_again(errno)) server->pause_accepting(errno);
    return;
  }
  server->pause_told_ = false;
  if (!same_user(client)) {
    close(client);
    return;
  }
  if (server->connections_.size() >= server->limits_.max_connections) {
    server->close_connection(server->connections_.front().get());
  }
  const uint64_t deadline = monotonic_ns() + to_ns(server->limits_.request_time);
  auto connection = std::make_unique<Connection>(Connection{server, client, deadline, nullptr, {}, {}, 0});
  connection->source = pw_loop_add_io(server->loop_, client, SPA_IO_IN | SPA_IO_HUP, false, on_io, connection.get());
  if (connection->source == nullptr) {
    close(client);
    return;
  }
  server->connections_.push_back(std::move(connection));
  server->arm_request_timer();
}

// Out of descriptors, the pending connection stays pending and the socket stays readable: trying
// again at once would spin. The socket is left unwatched for a pause instead.
void ControlServer::pause_accepting(int error) {
  if (!pause_told_) {
    std::fprintf(stderr, "kavren_audiod: control socket: cannot accept a connection (%s); trying again every %lld ms\n",
                 std::strerror(error), static_cast<long long>(limits_.accept_pause.count()));
    pause_told_ = true;
  }
  pw_loop_update_io(loop_, source_, 0);
  timespec pause = to_timespec(to_ns(limits_.accept_pause));
  pw_loop_update_timer(loop_, pause_timer_, &pause, nullptr, false);
}

void ControlServer::on_pause_over(void* data, uint64_t) {
  auto* server = static_cast<ControlServer*>(data);
  pw_loop_update_io(server->loop_, server->source_, SPA_IO_IN);
}

// Every connection has the same time, so the oldest is always the first due.
void ControlServer::arm_request_timer() {
  if (connections_.empty()) return;  // a timer due for a connection already closed finds none
  timespec due = to_timespec(connections_.front()->deadline_ns);
  pw_loop_update_timer(loop_, request_timer_, &due, nullptr, true);
}

void ControlServer::on_request_time(void* data, uint64_t) {
  auto* server = static_cast<ControlServer*>(data);
  const uint64_t now = monotonic_ns();
  while (!server->connections_.empty() && server->connections_.front()->deadline_ns <= now) {
    server->close_connection(server->connections_.front().get());
  }
  server->arm_request_timer();
}

// A request is read as it comes, and its answer sent as the peer takes it, without blocking the
// loop: a caller that sends slowly or reads slowly holds nothing but its own connection.
void ControlServer::on_io(void* data, int fd, uint32_t) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->answer.empty()) {
    connection->server->read_request(connection, fd);
  } else {
    connection->server->send_answer(connection, fd);
  }
}

// A line longer than kMaxRequest, or a connection that ends before its line does, gets no answer.
void ControlServer::read_request(Connection* connection, int fd) {
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) connection->request.append(buffer, static_cast<size_t>(n));
  const size_t end = connection->request.find('\n');
  if (end != std::string::npos && end <= kMaxRequest) {
    connection->answer = handler_(connection->request.substr(0, end)) + "\n";
    pw_loop_update_io(loop_, connection->source, SPA_IO_OUT);
    return send_answer(connection, fd);
  }
  if (end == std::string::npos && n > 0 && connection->request.size() <= kMaxRequest) return;
  close_connection(connection);
}

// Whatever the socket takes now; the rest when it is writable again.
void ControlServer::send_answer(Connection* connection, int fd) {
  if (send_some(fd, connection->answer, &connection->sent) && connection->sent < connection->answer.size()) return;
  close_connection(connection);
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
  if (!send_all(fd, request + "\n")) {
    close(fd);
    return "";
  }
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
