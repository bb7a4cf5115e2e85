// feed: pushes every new frame the host publishes in the shared frame memory into the virtual
// camera's input stream, finding the camera (again) whenever it is not there, until the host asks
// to stop or goes away (then the region goes with it).
#include "commands.h"
#include "exit_codes.h"
#include "feed_loop.h"
#include "kavren/capture/backend.h"
#include "output.h"
#include "parent_watch.h"
#include "shm.h"

using namespace kavren;

namespace {

// Asks the user when the camera permission is undecided. The answer only makes its line: the
// loop never waits for it, the status merely picks the message after a failed attempt.
void ask_permission_if_undecided() {
  if (capture::authorization_status() != capture::kAuthorizationNotDetermined) return;
  capture::request_access([](bool granted) { log_line("camera permission %s\n", granted ? "granted" : "denied"); });
}

}  // namespace

int cmd_feed(const char* shm_name) {
  if (!open_shm(shm_name)) return kExitRegion;
  set_state(shm::kStateWaiting, "looking for KAVREN Camera");
  ask_permission_if_undecided();
  FeedLoop loop;
  if (!parent_gone()) {
    while (loop.pass()) {
    }
  }
  loop.end();
  remove_shm_of_gone_host();
  return kExitOk;
}
