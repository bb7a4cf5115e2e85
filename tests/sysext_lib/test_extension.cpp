// A program that stands for an extension in the Linux manager's own tests. It logs
// "stand-in <pid> starting", then behaves as the first word of the file "mode" beside it says
// (no file: ready):
//   ready    says READY=1 to the manager, then runs until it is ended by a signal
//   exit     logs why and exits with status 3 before it is ready
//   crash    logs and dies of SIGSEGV before it is ready
//   never    logs and never says it is ready
//   wrong    sends notifications that are not readiness (other states, READY=1 from another
//            process), logs and waits
//   on-go    says READY=1 once the test has opened the FIFO "go" beside it for writing
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kavren/core/service_notify.h"

namespace {

[[noreturn]] void wait_for_signal() {
  for (;;) pause();
}

[[noreturn]] void crash() {
  std::fprintf(stderr, "stand-in: crashing\n");
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(SIGSEGV, SIG_DFL);  // past any sanitizer's handler
  raise(SIGSEGV);
  _exit(99);
}

void send_what_is_not_readiness() {
  for (const char* state : {"READY=0", "STATUS=READY=1", "READY=1x", "NOT_READY=1"}) {
    kavren::core::notify_service_manager(state);
  }
  const pid_t other = fork();  // the right word from the wrong process
  if (other == 0) _exit(kavren::core::notify_service_manager("READY=1") ? 0 : 1);
  waitpid(other, nullptr, 0);
  std::fprintf(stderr, "stand-in: sent what is not readiness\n");
}

}  // namespace

int main(int, char** argv) {
  std::fprintf(stderr, "stand-in %d starting\n", static_cast<int>(getpid()));
  const std::string self = argv[0];
  const std::string folder = self.substr(0, self.rfind('/'));
  std::string mode = "ready";
  std::ifstream(folder + "/mode") >> mode;

  if (mode == "exit") {
    std::fprintf(stderr, "stand-in: no camera service\n");
    return 3;
  }
  if (mode == "crash") crash();
  if (mode == "never") std::fprintf(stderr, "stand-in: not ready yet\n");
  if (mode == "wrong") send_what_is_not_readiness();
  if (mode == "on-go") close(open((folder + "/go").c_str(), O_RDONLY | O_CLOEXEC));
  if (mode == "ready" || mode == "on-go") kavren::core::notify_ready();
  wait_for_signal();
}
