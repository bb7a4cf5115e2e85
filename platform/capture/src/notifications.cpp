// The notification centre: handlers are copied out under the lock and run without it, so a handler
// may add or remove observers or post in turn.
#include "kavren/capture/notifications.h"

#include <algorithm>

#include "kavren/capture/device.h"
#include "kavren/capture/session.h"

namespace kavren::capture {

NotificationCenter& NotificationCenter::default_center() {
  static NotificationCenter* center = new NotificationCenter();  // lives as long as the process
  return *center;
}

// A null object matches posts from every sender. Ids count upwards and are not given out again, so
// a stale id cannot remove a later observer.
ObserverId NotificationCenter::add_observer(std::string_view name, const core::Object* object,
                                            NotificationHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ObserverId id = next_id_++;
  observers_.push_back({id, std::string(name), object,
                        std::make_shared<NotificationHandler>(std::move(handler))});
  return id;
}

// A post that has already copied its handlers still calls them, so the handler may run once more
// after this returns.
void NotificationCenter::remove_observer(ObserverId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

// Handlers run on the posting thread, in the order they were added, and all have returned when
// this does. The shared pointers keep a handler alive even if it removes itself while it runs.
void NotificationCenter::post(std::string_view name, const core::Object* object,
                              const core::Dictionary* user_info) {
  std::vector<std::shared_ptr<NotificationHandler>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Observer& o : observers_) {
      if (o.name == name && (o.object == nullptr || o.object == object)) matching.push_back(o.handler);
    }
  }
  const Notification notification{name, object, user_info};
  for (const auto& handler : matching) (*handler)(notification);
}

void post_device_disconnected(Device* device) {
  NotificationCenter::default_center().post(kDeviceWasDisconnectedNotification, device, nullptr);
}

void post_session_runtime_error(Session* session, Error* error) {
  // The post is synchronous, so this reference keeps the dictionary alive for every handler's
  // call.
  core::Ref<core::Dictionary> info = core::Dictionary::make();
  info->set(kSessionErrorKey, error);
  NotificationCenter::default_center().post(kSessionRuntimeErrorNotification, session, info.get());
}

}  // namespace kavren::capture
