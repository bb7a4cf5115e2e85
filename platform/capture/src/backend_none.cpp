// The back end of a machine without cameras: nothing to discover or look up. Linux has no camera
// permission prompt, so access counts as granted.
#include "kavren/capture/backend.h"
#include "kavren/dispatch/queue.h"

namespace kavren::capture {

int32_t authorization_status() { return kAuthorizationAuthorized; }

void request_access(std::function<void(bool granted)> handler) {
  dispatch::global_queue()->async([handler = std::move(handler)] { handler(true); });
}

// There is no older system to tell apart: every type of device is known.
bool os_version_at_least(int, int, int) { return true; }

std::vector<core::Ref<Device>> discover_devices(const std::vector<DeviceType>&) { return {}; }

core::Ref<Device> device_with_unique_id(std::string_view) { return nullptr; }

}  // namespace kavren::capture
