// feed is not built yet: it says so and fails, so that no host mistakes it for a command that
// ran. It already opens its region, so a host sees the real exit code 2 for a region that cannot
// be used.
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "shm.h"

namespace {
constexpr int kExitNotBuilt = 3;
}  // namespace

int cmd_feed(const char* shm_name) {
  if (!open_shm(shm_name)) return kExitRegion;
  log_line("feed is not built yet\n");
  return kExitNotBuilt;
}
