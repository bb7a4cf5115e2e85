#include "feed_connection.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kavren/core/string.h"
#include "kavren_ids.h"
#include "output.h"

using namespace kavren;
using cmio::ObjectID;
using cmio::Status;

namespace {

cmio::PropertyAddress global(uint32_t selector) {
  return {selector, cmio::kObjectPropertyScopeGlobal, cmio::kObjectPropertyElementMain};
}

// A string property (one reference handed over), or none when the call fails.
core::Ref<const core::String> copy_string(ObjectID object, uint32_t selector) {
  const cmio::PropertyAddress address = global(selector);
  const core::String* text = nullptr;
  uint32_t used = 0;
  if (cmio::ObjectGetPropertyData(object, &address, 0, nullptr, sizeof text, &used, &text) != cmio::kStatusOk) {
    return nullptr;
  }
  return core::Ref<const core::String>::adopt(text);
}

// Reads an ID-list property of `size` bytes into a zero-filled list; the call's status comes back
// and `ids` keeps only the IDs actually read. The buffer offered is whole IDs only, so an odd size
// never lets the call write past it.
Status read_ids(ObjectID object, uint32_t selector, uint32_t size, std::vector<ObjectID>* ids) {
  const cmio::PropertyAddress address = global(selector);
  ids->assign(size / sizeof(ObjectID), 0);
  uint32_t used = 0;
  const Status status = cmio::ObjectGetPropertyData(object, &address, 0, nullptr,
                                                    uint32_t(ids->size() * sizeof(ObjectID)), &used, ids->data());
  if (status == cmio::kStatusOk) ids->resize(std::min<size_t>(ids->size(), used / sizeof(ObjectID)));
  return status;
}

// Ours by UID; another UID still counts when the name is ours.
bool is_virtual_camera(ObjectID device) {
  const auto uid = copy_string(device, cmio::kDevicePropertyDeviceUID);
  const auto name = copy_string(device, cmio::kObjectPropertyName);
  if (uid && uid->utf8() == kCameraDeviceUID) return true;
  return name && name->utf8() == kCameraDeviceName;
}

// The device's second stream, the sink the extension adds after its source stream. None, after a
// line saying how many streams there are, when the device has fewer than two. A list that cannot be
// read yields stream 0, which the buffer-queue call then refuses.
std::optional<ObjectID> sink_stream_of(ObjectID device) {
  const cmio::PropertyAddress address = global(cmio::kDevicePropertyStreams);
  uint32_t size = 0;
  const Status status = cmio::ObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
  if (status != cmio::kStatusOk || size < 2 * sizeof(ObjectID)) {
    log_line("KAVREN Camera found but it has %u stream(s)\n", unsigned(size / sizeof(ObjectID)));
    return std::nullopt;
  }
  std::vector<ObjectID> streams;
  if (read_ids(device, cmio::kDevicePropertyStreams, size, &streams) != cmio::kStatusOk) streams.clear();
  return streams.size() >= 2 ? streams[1] : 0;
}

}  // namespace

void queue_altered(ObjectID, void*, void*) {}

ObjectID find_virtual_camera() {
  const cmio::PropertyAddress address = global(cmio::kHardwarePropertyDevices);
  uint32_t size = 0;
  if (cmio::ObjectGetPropertyDataSize(cmio::kObjectSystemObject, &address, 0, nullptr, &size) != cmio::kStatusOk ||
      size == 0) {
    return 0;
  }
  std::vector<ObjectID> devices;
  if (read_ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices, size, &devices) != cmio::kStatusOk) {
    return 0;
  }
  for (ObjectID device : devices) {
    if (is_virtual_camera(device)) return device;
  }
  return 0;
}

bool device_answers(ObjectID device) { return static_cast<bool>(copy_string(device, cmio::kObjectPropertyName)); }

bool FeedConnection::connect() {
  *this = FeedConnection{};
  const ObjectID found = find_virtual_camera();
  if (found == 0) return false;
  const std::optional<ObjectID> sink = sink_stream_of(found);
  if (!sink) return false;
  device = found;
  stream = *sink;
  const Status copied = cmio::StreamCopyBufferQueue(stream, queue_altered, nullptr, &queue);
  if (copied != cmio::kStatusOk || !queue) {
    log_line("CMIOStreamCopyBufferQueue failed: %d\n", copied);
    *this = FeedConnection{};
    return false;
  }
  const Status started = cmio::DeviceStartStream(device, stream);
  if (started != cmio::kStatusOk) {
    log_line("CMIODeviceStartStream failed: %d\n", started);
    *this = FeedConnection{};
    return false;
  }
  running = true;
  return true;
}

void FeedConnection::disconnect() {
  if (running) (void)cmio::DeviceStopStream(device, stream);
  *this = FeedConnection{};
}
