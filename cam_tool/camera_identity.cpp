/*
 * Matches a capture device against the fixed camera name and UID, and turns permission codes and
 * optional strings into C text, keeping no state.
 */
#include "camera_identity.h"

#include "kavren/capture/backend.h"
#include "kavren_ids.h"

using namespace kavren;

// A null device gives false, so callers must check for a missing camera themselves; a nameless
// device is still judged by its ID.
bool is_ours(const capture::Device* device) {
  if (device == nullptr) return false;
  const core::String* name = device->localized_name();
  if (name != nullptr && name->utf8() == kCameraDeviceName) return true;
  const core::String* uid = device->unique_id();
  return uid != nullptr && uid->utf8() == kCameraDeviceUID;
}

const char* permission_word(int32_t status) {
  switch (status) {
    case capture::kAuthorizationRestricted: return "restricted";
    case capture::kAuthorizationDenied: return "denied";
    case capture::kAuthorizationAuthorized: return "authorized";
    default: return "notDetermined";
  }
}

const char* text_or_empty(const core::String* text) { return text != nullptr ? text->c_str() : ""; }
