// The PipeWire back end: every video source node of the server is a camera. The permission is
// whether the server lets this process in; there is no prompt.
#include <algorithm>

#include "camera_driver.h"
#include "kavren/capture/backend.h"
#include "kavren/dispatch/queue.h"
#include "media_server.h"

namespace kavren::capture {
namespace {

using pipewire::CameraNode;
using pipewire::MediaServer;
using pipewire::Properties;

const std::string* find(const Properties& props, const char* key) {
  const auto it = props.find(key);
  return it == props.end() || it->second.empty() ? nullptr : &it->second;
}

// The first of the keys found on the camera's device, then on the node itself.
const std::string* first_of(const CameraNode& camera, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const std::string* v = find(camera.device, key)) return v;
    if (const std::string* v = find(camera.node, key)) return v;
  }
  return nullptr;
}

core::Ref<core::String> text(const std::string* value) {
  return value != nullptr ? core::String::make(*value) : nullptr;
}

// Stable across restarts of the server and of the camera: the virtual camera's device UID, else
// the node's name, else an object path (the node's, then its device's); never the node id.
const std::string* unique_id_of(const CameraNode& camera) {
  for (const char* key : {"kavren.device.uid", "node.name", "object.path"}) {
    if (const std::string* v = find(camera.node, key)) return v;
  }
  return find(camera.device, "object.path");
}

DeviceType type_of(const CameraNode& camera) {
  const std::string* bus = first_of(camera, {"device.bus"});
  const std::string* bus_info = first_of(camera, {"api.v4l2.cap.bus_info"});
  const bool usb = (bus != nullptr && *bus == "usb") || (bus_info != nullptr && bus_info->starts_with("usb-"));
  return usb ? DeviceType::kExternal : DeviceType::kBuiltInWideAngleCamera;
}

core::Ref<Device> make_device(const CameraNode& camera) {
  Device::Attributes attributes;
  attributes.unique_id = text(unique_id_of(camera));
  attributes.localized_name = text(find(camera.node, "node.description"));
  attributes.model_id = text(first_of(
      camera, {"device.product.name", "device.product.id", "api.v4l2.cap.card", "kavren.device.model"}));
  attributes.type = type_of(camera);
  for (const auto& offer : camera.offers) {
    attributes.formats.push_back(Format::make(offer.width, offer.height, offer.ranges));
  }
  return Device::make(std::move(attributes), std::make_shared<pipewire::CameraDriver>(
                                                 MediaServer::instance(), camera.serial, camera.offers));
}

}  // namespace

int32_t authorization_status() {
  switch (MediaServer::instance().reach()) {
    case MediaServer::Reach::kConnected: return kAuthorizationAuthorized;
    case MediaServer::Reach::kRefused: return kAuthorizationDenied;
    case MediaServer::Reach::kAbsent: break;
  }
  return kAuthorizationRestricted;
}

void request_access(std::function<void(bool granted)> handler) {
  const bool granted = authorization_status() == kAuthorizationAuthorized;
  dispatch::global_queue()->async([handler = std::move(handler), granted] { handler(granted); });
}

// There is no older system to tell apart: every type of device is known.
bool os_version_at_least(int, int, int) { return true; }

std::vector<core::Ref<Device>> discover_devices(const std::vector<DeviceType>& types) {
  std::vector<core::Ref<Device>> found;
  for (const CameraNode& camera : MediaServer::instance().cameras()) {
    if (std::find(types.begin(), types.end(), type_of(camera)) == types.end()) continue;
    if (auto device = make_device(camera)) found.push_back(std::move(device));
  }
  return found;
}

core::Ref<Device> device_with_unique_id(std::string_view unique_id) {
  for (const CameraNode& camera : MediaServer::instance().cameras()) {
    const std::string* id = unique_id_of(camera);
    if (id != nullptr && *id == unique_id) return make_device(camera);
  }
  return nullptr;
}

}  // namespace kavren::capture
