// The daemon's control socket: a Unix stream socket in the user's runtime folder through which
// the user's programs get and set properties of the served plug-ins, as applications do through
// the audio server. One request line per connection, one answer line back; only processes of
// the same user are served.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct pw_loop;
struct spa_source;

namespace kavren::audiod {

// $XDG_RUNTIME_DIR/kavren/audiod.socket, or "" without XDG_RUNTIME_DIR.
std::string control_socket_path();

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  // Binds the socket (replacing a stale one); none when another daemon answers there or the
  // socket cannot be made, with the reason in *error.
  static std::unique_ptr<ControlServer> open(pw_loop* loop, const std::string& path, Handler handler,
                                             std::string* error);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  struct Connection;

 private:
  ControlServer() = default;
  static void on_accept(void* data, int fd, uint32_t mask);
  static void on_readable(void* data, int fd, uint32_t mask);
  void close_connection(Connection* connection);

  pw_loop* loop_ = nullptr;
  std::string path_;
  Handler handler_;
  int fd_ = -1;
  spa_source* source_ = nullptr;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Sends one request line and returns the answer line; "" when no daemon answers.
std::string control_request(const std::string& path, const std::string& request);

}  // namespace kavren::audiod
