#include "sx_delegate.h"

#include <mutex>

#include "sx_fields.h"

namespace ks = kavren::sysext;
using namespace kavren::sx;

namespace {

// Exact, case-sensitive equality; a missing version on either side never matches.
bool same_version(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() && b.has_value() && *a == *b;
}

}  // namespace

// An installed build of the same version is kept: the request is cancelled, and the failure that
// follows is read as success (see did_fail).
ks::ReplacementAction SXDelegate::action_for_replacing(ks::Request*,
                                                       const ks::ExtensionProperties& existing,
                                                       const ks::ExtensionProperties& replacement) {
  if (same_version(existing.bundle_version, replacement.bundle_version) &&
      same_version(existing.bundle_short_version, replacement.bundle_short_version)) {
    std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
    g_same = 1;
    return ks::ReplacementAction::kCancel;
  }
  return ks::ReplacementAction::kReplace;
}

void SXDelegate::needs_user_approval(ks::Request*) {
  set_state(kStateNeedsApproval, 0, kMsgNeedsApproval);
}

void SXDelegate::did_finish(ks::Request*, ks::RequestResult result) {
  if (result == ks::kResultCompleted) {
    set_state(kStateActive, 0, kMsgActive);
  } else {
    set_state(kStateActiveAfterRestart, 0, kMsgActiveAfterRestart);
  }
}

void SXDelegate::did_fail(ks::Request*, const ks::Error& error) {
  bool same;
  {
    std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
    same = g_same != 0;
  }
  if (same && error.code == ks::kErrorRequestCanceled) {
    set_state(kStateActive, 0, kMsgActiveSameVersion);
  } else {
    set_state(kStateFailed, error.code, error.localized_description.value_or(std::string()));
  }
}

// The flags are the OR over the live entries, the version that of the last live entry that has
// one; the lock is held throughout so a reader never sees half an answer.
void SXDelegate::found_properties(ks::Request*,
                                  const std::vector<ks::ExtensionProperties>& properties) {
  std::lock_guard<kavren::core::UnfairLock> lock(g_lock);
  g_props = kPropsNotInstalled;
  g_enabled = 0;
  g_awaiting = 0;
  store_text(g_ver, "");
  for (const ks::ExtensionProperties& entry : properties) {
    if (entry.uninstalling) continue;
    g_props = kPropsInstalled;
    if (entry.enabled) g_enabled = 1;
    if (entry.awaiting_user_approval) g_awaiting = 1;
    if (entry.bundle_version) store_text(g_ver, *entry.bundle_version);
  }
}
