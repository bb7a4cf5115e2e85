// The daemon's control socket: a Unix stream socket in the user's runtime folder through which
// the user's programs get and set properties of the served plug-ins, as applications do through
// the audio server. One request line (4,096 bytes at most) per connection, one answer line back;
// only processes of the same user are served.
//
// Callers may flood it, so what it holds is bounded: a few connections at a time (a new one
// closes the oldest), a time for each to send its request and take its answer, and when the
// process (or the system) is out of descriptors it rests from accepting instead of trying again
// at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pw_loop;
struct spa_source;

namespace kavren::audiod {

// $XDG_RUNTIME_DIR/kavren/audiod.socket, or "" without XDG_RUNTIME_DIR.
std::string control_socket_path();

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  struct Limits {
    size_t max_connections = 16;
    // From the connection until its answer has been sent.
    std::chrono::milliseconds request_time = std::chrono::seconds(5);
    // Accepting rests this long after a failure that accepting again at once would repeat.
    std::chrono::milliseconds accept_pause = std::chrono::seconds(1);
  };

  // Binds the socket (replacing a stale one); none when another daemon answers there or the
  // socket cannot be made, with the reason in *error.
  static std::unique_ptr<ControlServer> open(pw_loop* loop, const std::string& path, Handler handler,
                                             std::string* error, const Limits& limits);
  static std::unique_ptr<ControlServer> open(pw_loop* loop, const std::string& path, Handler handler,
                                             std::string* error) {
    return open(loop, path, std::move(handler), error, Limits{});
  }
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  struct Connection;

 private:
  ControlServer() = default;
  static void on_accept(void* data, int fd, uint32_t mask);
  static void on_io(void* data, int fd, uint32_t mask);
  void read_request(Connection* connection, int fd);
  void send_answer(Connection* connection, int fd);
  static void on_request_time(void* data, uint64_t expirations);
  static void on_pause_over(void* data, uint64_t expirations);
  void pause_accepting(int error);
  void close_connection(Connection* connection);
  void arm_request_timer();

  pw_loop* loop_ = nullptr;
  std::string path_;
  Handler handler_;
  Limits limits_;
  int fd_ = -1;
  spa_source* source_ = nullptr;
  spa_source* request_timer_ = nullptr;  // due when the oldest connection's time is up
  spa_source* pause_timer_ = nullptr;
  bool pause_told_ = false;  // one line per stretch of failures
  std::vector<std::unique_ptr<Connection>> connections_;  // oldest first
};

// Sends one request line and returns the answer line; "" when no daemon answers.
std::string control_request(const std::string& path, const std::string& request);

}  // namespace kavren::audiod
