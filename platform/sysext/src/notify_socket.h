// The manager's end of the readiness protocol of service managers: a datagram socket, named to the
// started program by NOTIFY_SOCKET, on which it sends "READY=1".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kavren::sysext::linux_manager {

class NotifySocket {
 public:
  NotifySocket();  // check error() before use
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  int error() const { return err_; }  // 0, or the errno value of what failed
  int fd() const { return fd_; }
  // "NOTIFY_SOCKET=@<name>", for the program's environment.
  std::string environment_entry() const { return "NOTIFY_SOCKET=" + name_; }

  // Reads the datagrams waiting (a bounded number per call); true when one of them came from
  // process pid and holds the line READY=1. Others (another sender, other states, a READY=0) are
  // read and set aside.
  bool ready_from(pid_t pid);

 private:
  std::string name_;
  int fd_ = -1;
  int err_ = 0;
};

// Whether a notification names readiness: one of its lines is exactly READY=1.
bool says_ready(std::string_view message);

}  // namespace kavren::sysext::linux_manager
