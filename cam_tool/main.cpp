// kavren_cam: list | auth | feed <shm> | capture <shm> <id> <w> <h> <fps> | version
#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "output.h"
#include "parent_watch.h"

namespace {

bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

int dispatch(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* command = argv[1];
  if (is(command, "list")) return cmd_list();
  if (is(command, "auth")) return cmd_auth();
  if (argc >= 3 && is(command, "feed")) return cmd_feed(argv[2]);
  if (argc >= 7 && is(command, "capture")) {
    return cmd_capture(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (is(command, "version")) {
    std::fputs("kavren_cam 1\n", stdout);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // A host that closed its end of a pipe must not kill the tool: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  remember_parent();
  return dispatch(argc, argv);
}
