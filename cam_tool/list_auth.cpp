// list: the cameras a host may capture, whether the virtual camera is installed, and the camera
// permission. auth: the camera permission, asking the user first when it is not decided yet.
#include <nlohmann/json.hpp>

#include "camera_identity.h"
#include "commands.h"
#include "exit_codes.h"
#include "kavren/capture/backend.h"
#include "kavren/dispatch/semaphore.h"
#include "output.h"

using namespace kavren;

namespace {

// The user gets two minutes to answer the prompt; auth then reports whatever the status is.
constexpr uint64_t kPromptWaitNs = 120'000'000'000;

// The types of camera a host can use. The two newer types exist from version 14 on; earlier
// systems know external cameras as one type.
std::vector<capture::DeviceType> camera_types() {
  using capture::DeviceType;
  std::vector<DeviceType> types{DeviceType::kBuiltInWideAngleCamera};
  if (capture::os_version_at_least(14, 0, 0)) {
    types.push_back(DeviceType::kExternal);
    types.push_back(DeviceType::kContinuityCamera);
  } else {
    types.push_back(DeviceType::kExternalUnknown);
  }
  return types;
}

nlohmann::json camera_entry(const capture::Device& device) {
  nlohmann::json cam = nlohmann::json::object();
  cam["id"] = text_or_empty(device.unique_id());
  cam["name"] = text_or_empty(device.localized_name());
  cam["model"] = text_or_empty(device.model_id());
  return cam;
}

}  // namespace

int cmd_list() {
  nlohmann::json cams = nlohmann::json::array();
  bool kavren_present = false;
  for (const auto& device : capture::discover_devices(camera_types())) {
    if (is_ours(device.get())) {
      kavren_present = true;
      continue;
    }
    cams.push_back(camera_entry(*device));
  }
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = 1;
  out["cams"] = std::move(cams);
  out["kavren"] = kavren_present;
  out["auth"] = permission_word(capture::authorization_status());
  print_json(out);
  return kExitOk;
}

int cmd_auth() {
  if (capture::authorization_status() == capture::kAuthorizationNotDetermined) {
    // The handler holds its own reference, so an answer after the time-out signals harmlessly.
    auto answered = dispatch::Semaphore::make(0);
    capture::request_access([answered](bool) { answered->signal(); });
    (void)answered->wait(kPromptWaitNs);
  }
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = 1;
  out["auth"] = permission_word(capture::authorization_status());
  print_json(out);
  return kExitOk;
}
