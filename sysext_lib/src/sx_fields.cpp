/*
 * Defines the library's shared fields with their values before any request; set_state takes g_lock
 * itself, while copy_out leaves locking to its caller.
 */
#include "sx_fields.h"

#include <mutex>

namespace kavren::sx {

core::UnfairLock g_lock;
int32_t g_state = kStateNone;
int64_t g_err = 0;
char g_msg[kMsgBytes] = {};
uint8_t g_same = 0;
int32_t g_props = kPropsNone;
uint8_t g_enabled = 0;
uint8_t g_awaiting = 0;
char g_ver[kVerBytes] = {};

void copy_out(char* buf, int32_t size, const char* text) {
  if (buf == nullptr || size < 1) return;
  const size_t len = std::strlen(text);
  // With size 4, "active" gives n = 3, so the caller receives "act" and the NUL.
  const size_t n = len < static_cast<size_t>(size) - 1 ? len : static_cast<size_t>(size) - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

void set_state(int32_t code, int64_t err, std::string_view message) {
  std::lock_guard<core::UnfairLock> lock(g_lock);
  g_state = code;
  g_err = err;
  store_text(g_msg, message);
}

}  // namespace kavren::sx
