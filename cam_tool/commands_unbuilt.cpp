// The four commands are not built yet. Each says so and fails, so that no host mistakes a
// missing command for one that ran. feed and capture already open their region, so a host sees
// the real exit code 2 for a region that cannot be used.
#include "commands.h"
#include "output.h"
#include "shm.h"

namespace {
constexpr int kExitNotBuilt = 3;

int not_built(const char* command) {
  log_line("%s is not built yet\n", command);
  return kExitNotBuilt;
}
}  // namespace

int cmd_list() { return not_built("list"); }

int cmd_auth() { return not_built("auth"); }

int cmd_feed(const char* shm_name) {
  if (!open_shm(shm_name)) return 2;
  return not_built("feed");
}

int cmd_capture(const char* shm_name, const char*, const char*, const char*, const char*) {
  if (!open_shm(shm_name)) return 2;
  return not_built("capture");
}
