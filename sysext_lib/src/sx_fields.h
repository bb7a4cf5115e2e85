// The library's process-wide fields: the activation state and the last properties answer, all
// guarded by one lock, with the writers and the truncating copies they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kavren/core/unfair_lock.h"

namespace kavren::sx {

// Activation states.
inline constexpr int32_t kStateNone = 0;
inline constexpr int32_t kStateWaiting = 1;
inline constexpr int32_t kStateNeedsApproval = 2;
inline constexpr int32_t kStateActive = 3;
inline constexpr int32_t kStateFailed = 4;
inline constexpr int32_t kStateActiveAfterRestart = 5;

// Properties states.
inline constexpr int32_t kPropsNone = -2;
inline constexpr int32_t kPropsWaiting = -1;
inline constexpr int32_t kPropsNotInstalled = 0;
inline constexpr int32_t kPropsInstalled = 1;

inline constexpr char kMsgWaiting[] = "waiting for macOS";
inline constexpr char kMsgNeedsApproval[] = "needs approval in System Settings";
inline constexpr char kMsgActive[] = "active";
inline constexpr char kMsgActiveSameVersion[] = "active (same version already installed)";
inline constexpr char kMsgActiveAfterRestart[] = "will be active after a restart";

inline constexpr size_t kMsgBytes = 512;  // 511 bytes of text and the NUL
inline constexpr size_t kVerBytes = 64;   // 63 bytes of text and the NUL

// g_lock guards every field below it. It is held for a few stores or loads only, never across a
// call out of the library, and never nested.
extern core::UnfairLock g_lock;
extern int32_t g_state;
extern int64_t g_err;
extern char g_msg[kMsgBytes];
extern uint8_t g_same;  // the last replacement was cancelled because both versions were equal
extern int32_t g_props;
extern uint8_t g_enabled;
extern uint8_t g_awaiting;
extern char g_ver[kVerBytes];

// Stores text into a field, cut to fit with its NUL.
template <size_t N>
void store_text(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Copies a field into a caller's buffer: at most size - 1 bytes and the NUL; nothing at all when
// the buffer is null or the size is below 1.
void copy_out(char* buf, int32_t size, const char* text);

// Under g_lock: the activation state, its error code and its message (cut to 511 bytes).
void set_state(int32_t code, int64_t err, std::string_view message);

}  // namespace kavren::sx
