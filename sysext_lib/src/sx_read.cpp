// The two polling functions: everything they hand out is read under one hold of g_lock.
#include <mutex>

#include "kavren_sysext.h"
#include "sx_fields.h"

using namespace kavren::sx;

extern "C" int32_t sx_state(int64_t* err, char* msg, int32_t size) {
  std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
  if (err != nullptr) *err = g_err;
  copy_out(msg, size, g_msg);
  return g_state;
}

extern "C" int32_t sx_props(int32_t* enabled, int32_t* awaiting, char* ver, int32_t size) {
  std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
  if (enabled != nullptr) *enabled = g_enabled != 0 ? 1 : 0;
  if (awaiting != nullptr) *awaiting = g_awaiting != 0 ? 1 : 0;
  copy_out(ver, size, g_ver);
  return g_props;
}
