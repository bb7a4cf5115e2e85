// The notification centre of the capture stand-in (NSNotificationCenter with observer blocks and
// no queue): a handler runs on the thread that posts, synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/capture/error.h"
#include "kavren/core/collections.h"

namespace kavren::capture {

class Device;
class Session;

// Posted by a device's back end with the device as object, once the device is gone.
inline constexpr char kDeviceWasDisconnectedNotification[] = "DeviceWasDisconnected";
// Posted with the session as object; user info holds the Error under kSessionErrorKey.
inline constexpr char kSessionRuntimeErrorNotification[] = "SessionRuntimeError";
inline constexpr char kSessionErrorKey[] = "SessionError";

struct Notification {
  std::string_view name;
  const core::Object* object;
  const core::Dictionary* user_info;  // may be none
};

using ObserverId = uint64_t;
using NotificationHandler = std::function<void(const Notification&)>;

class NotificationCenter {
 public:
  static NotificationCenter& default_center();

  // Observes notifications of that name from that object (none: from any object).
  ObserverId add_observer(std::string_view name, const core::Object* object,
                          NotificationHandler handler);
  // Later posts no longer call the handler; a post already under way on another thread may still
  // call it once, so a handler keeps alive what it touches.
  void remove_observer(ObserverId id);
  // Runs every matching handler on the calling thread, in the order they were added.
  void post(std::string_view name, const core::Object* object, const core::Dictionary* user_info);

 private:
  struct Observer {
    ObserverId id;
    std::string name;
    const core::Object* object;
    std::shared_ptr<NotificationHandler> handler;
  };
  std::mutex mutex_;
  std::vector<Observer> observers_;
  ObserverId next_id_ = 1;
};

// The two notifications as back ends post them.
void post_device_disconnected(Device* device);
void post_session_runtime_error(Session* session, Error* error);

}  // namespace kavren::capture
