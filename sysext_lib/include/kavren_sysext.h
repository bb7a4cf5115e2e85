/* libkavren_sysext: asks the system to activate (install, or replace by another build) the KAVREN
 * camera extension, and to report whether it is installed, enabled or awaiting approval.
 *
 * Both submitting functions return at once; answers arrive in the background and are read by
 * polling. Every function may be called from any thread. All text is UTF-8.
 *
 * Activation states (sx_state):
 *   0 nothing requested yet            message ""
 *   1 submitted, no answer yet         "waiting for macOS"
 *   2 the user must approve            "needs approval in System Settings"
 *   3 active                           "active" or "active (same version already installed)"
 *   4 failed                           the system's description (may be empty); *err its code
 *   5 active after the next restart    "will be active after a restart"
 * Properties states (sx_props):
 *   -2 no query yet, -1 query submitted, 0 no installed entry, 1 an installed entry
 */
#ifndef KAVREN_SYSEXT_H
#define KAVREN_SYSEXT_H

#include <stdint.h>

#define KAVREN_SYSEXT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Submits an activation request for the extension with this bundle identifier (null: the empty
 * string) and sets state 1. Always returns 0. */
KAVREN_SYSEXT_EXPORT int32_t sx_activate(const char* bundle_id);

/* Submits a properties request for the extension with this bundle identifier (null: the empty
 * string) and sets the properties state to -1, keeping the previous answer's flags and version.
 * Always returns 0. */
KAVREN_SYSEXT_EXPORT int32_t sx_query(const char* bundle_id);

/* Returns the activation state. Stores the failure's code into *err and copies the message into
 * msg (at most size - 1 bytes, always NUL-terminated); null pointers and a size below 1 skip the
 * output. Code and message come from one moment. */
KAVREN_SYSEXT_EXPORT int32_t sx_state(int64_t* err, char* msg, int32_t size);

/* Returns the properties state. Stores whether a live entry is enabled and whether one awaits the
 * user's approval (0 or 1) and copies the bundle version of the last live entry that has one into
 * ver (at most size - 1 bytes, always NUL-terminated); null pointers and a size below 1 skip the
 * output. */
KAVREN_SYSEXT_EXPORT int32_t sx_props(int32_t* enabled, int32_t* awaiting, char* ver, int32_t size);

#ifdef __cplusplus
}

/* The library's one request delegate, which receives every answer of the system. Exported, but
 * opaque to hosts: nothing in it is meant to be called from outside the library. */
class KAVREN_SYSEXT_EXPORT SXDelegate;
#endif

#endif /* KAVREN_SYSEXT_H */
