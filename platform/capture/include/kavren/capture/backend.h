// What each capture back end supplies: the camera permission, discovery and lookup of devices,
// and the system version test. The choice of back end is made at link time: link exactly one of
// kavren_platform_capture_none (a machine without cameras) or kavren_platform_capture_scripted
// (tests, see scripted.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "kavren/capture/device.h"

namespace kavren::capture {

// The camera authorization status for video (AVAuthorizationStatus).
enum AuthorizationStatus : int32_t {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAuthorized = 3,
};

int32_t authorization_status();
// Asks the user when the status is not determined; the handler is called once, on a thread of the
// back end's, when the answer is known (at once for a decided status), and perhaps never.
void request_access(std::function<void(bool granted)> handler);

// True when the system is of that version or later.
bool os_version_at_least(int major, int minor, int patch);

// The video devices of the given types at any position, in the platform's order.
std::vector<core::Ref<Device>> discover_devices(const std::vector<DeviceType>& types);
// The device with that unique ID, or none.
core::Ref<Device> device_with_unique_id(std::string_view unique_id);

}  // namespace kavren::capture
