/* The README's host example, compiled as C against the public header: activate an extension and
 * poll until the system has answered or the time is up. */
#include <unistd.h>

#include "kavren_sysext.h"

int32_t host_activate(const char* bundle_id, int timeout_ms, int64_t* err, char* msg,
                      int32_t size) {
  sx_activate(bundle_id);
  int32_t state = sx_state(err, msg, size);
  for (int waited = 0; state == 1 && waited < timeout_ms; waited += 20) {
    usleep(20 * 1000);
    state = sx_state(err, msg, size);
  }
  return state;
}

int32_t host_query(const char* bundle_id, int timeout_ms, int32_t* enabled, char* ver,
                   int32_t size) {
  sx_query(bundle_id);
  int32_t awaiting = 0;
  int32_t installed = sx_props(enabled, &awaiting, ver, size);
  for (int waited = 0; installed < 0 && waited < timeout_ms; waited += 20) {
    usleep(20 * 1000);
    installed = sx_props(enabled, &awaiting, ver, size);
  }
  return installed;
}
