/*
 * Loads one plug-in, gives it its stored values, initialises it and keeps PipeWire nodes for each
 * device it lists. Announcements and configuration requests are only noted under mutex_ and
 * signalled; on_wakeup then takes them over on the loop and does the work with the lock released.
 * open makes no nodes itself: they come with the first refresh, whether the owner calls it or an
 * announcement brings it about.
 */
#include "plugin_service.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cstdio>

namespace kavren::audiod {

std::unique_ptr<PlugInService> PlugInService::open(const std::string& bundle, pw_loop* loop, pw_core* core,
                                                   const std::string& state_folder, std::string* error) {
  std::unique_ptr<PlugInService> service(new PlugInService(loop, core, state_folder));
  // The event source exists before the host gets the listener, so a callback made while the
  // plug-in loads or initialises has something to signal.
  service->wakeup_ = pw_loop_add_event(loop, on_wakeup, service.get());
  hal::PlugInHost::Options options;
  options.keep_records = false;
  options.listener = service.get();
  service->host_ = hal::PlugInHost::open(bundle, options, error);
  if (!service->host_) return nullptr;
  service->storage_ = std::make_unique<PlugInStorage>(state_folder, service->identifier());
  service->storage_->load_into(*service->host_);
  const OSStatus status = service->host_->initialize();
  if (status != 0) {
    *error = "Initialize answered " + std::to_string(status);
    return nullptr;
  }
  return service;
}

PlugInService::~PlugInService() {
  // The nodes were given the driver, so they go first, while host_ still holds the plug-in.
  devices_.clear();
  host_.reset();  // detaches the listener before the wake-up source goes
  if (wakeup_ != nullptr) pw_loop_destroy_source(loop_, wakeup_);
}

void PlugInService::refresh() {
  std::map<AudioObjectID, std::unique_ptr<DeviceNodes>> kept;
  for (AudioObjectID id : read_device_list(driver())) {
    std::optional<DeviceDescription> device = read_device(driver(), id);
    // A device that cannot be read is left out of kept and so loses the nodes it had.
    if (!device) continue;
    auto found = devices_.find(id);
    if (found != devices_.end() && found->second->device() == *device) {
      kept.emplace(id, std::move(found->second));
      continue;
    }
    if (found != devices_.end()) found->second.reset();  // the old nodes go before the new come
    // The callback walks devices_, which holds emptied pointers until kept replaces it, so it must
    // not run before that.
    kept.emplace(id, std::make_unique<DeviceNodes>(core_, driver(), std::move(*device), [this] {
                   if (published_ && published()) published_();
                 }));
  }
  devices_ = std::move(kept);  // devices no longer listed lose their nodes here
}

// With no devices this is true.
bool PlugInService::published() const {
  return std::all_of(devices_.begin(), devices_.end(), [](const auto& device) { return device.second->published(); });
}

void PlugInService::republish() {
  // With nothing left to compare against, refresh builds each device anew, even an unchanged one.
  devices_.clear();
  refresh();
}

void PlugInService::carry_out(const hal::ConfigurationRequest& request) {
  // Erasing the entry also makes the refresh below build new nodes when the description comes back
  // the same.
  devices_.erase(request.device);
  const OSStatus status = host_->table().PerformDeviceConfigurationChange(driver(), request.device, request.action,
                                                                          nullptr);
  if (status != 0) {
    std::fprintf(stderr, "kavren_audiod: %s: configuration change %llu of device %u answered %d\n",
                 identifier().c_str(), static_cast<unsigned long long>(request.action), request.device, status);
  }
  // Needed after a refused change too, since the device lost its nodes above.
  refresh();
}

void PlugInService::properties_changed(const hal::Notification&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag is enough, because refresh reads everything again: ten announcements before the
    // wake-up cost one refresh. Requests are queued instead, as each carries its own action.
    refresh_pending_ = true;
  }
  wake();
}

void PlugInService::configuration_requested(const hal::ConfigurationRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  wake();
}

void PlugInService::storage_written(std::string_view key, const core::Object* value) {
  if (storage_) storage_->write(key, value);
}

void PlugInService::wake() { pw_loop_signal_event(loop_, wakeup_); }

void PlugInService::on_wakeup(void* data, uint64_t) {
  auto* service = static_cast<PlugInService*>(data);
  std::vector<hal::ConfigurationRequest> requests;
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lock(service->mutex_);
    // Taken out by swap so that the lock is free during carry_out; a plug-in that asks for another
    // change from inside PerformDeviceConfigurationChange would otherwise block on mutex_.
    requests.swap(service->requests_);
    refresh = service->refresh_pending_;
    service->refresh_pending_ = false;
  }
  for (const hal::ConfigurationRequest& request : requests) service->carry_out(request);
  if (refresh) service->refresh();
}

}  // namespace kavren::audiod
