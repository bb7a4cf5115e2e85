// One plug-in served on PipeWire: loaded and initialised through the audio-server stand-in, with
// storage that persists on disk, its devices published as nodes and kept in step with what the
// plug-in announces. Announcements and configuration-change requests arrive on the plug-in's
// threads and are carried out on the main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kavren/hal/plugin_host.h>

#include "device_nodes.h"
#include "plugin_storage.h"

struct pw_core;
struct pw_loop;
struct spa_source;

namespace kavren::audiod {

class PlugInService final : public hal::PlugInListener {
 public:
  // Loads and initialises the bundle; none when it cannot be served, with the reason in *error.
  static std::unique_ptr<PlugInService> open(const std::string& bundle, pw_loop* loop, pw_core* core,
                                             const std::string& state_folder, std::string* error);
  ~PlugInService() override;

  const std::string& identifier() const { return host_->bundle().identifier; }
  AudioServerPlugInDriverRef driver() const { return host_->driver(); }

  // Main thread: reads the device list and each device again; publishes new devices, removes the
  // nodes of devices that left and makes new nodes for devices whose description changed.
  void refresh();
  // Main thread: whether the server has taken (or refused) every node of every device; `published`
  // runs each time that becomes true after a node was made.
  bool published() const;
  void on_published(std::function<void()> published) { published_ = std::move(published); }
  // Main thread: every device's nodes removed and made anew.
  void republish();

  // Any thread.
  void properties_changed(const hal::Notification& notification) override;
  void configuration_requested(const hal::ConfigurationRequest& request) override;
  void storage_written(std::string_view key, const core::Object* value) override;

 private:
  PlugInService(pw_loop* loop, pw_core* core, const std::string& state_folder)
      : loop_(loop), core_(core), state_folder_(state_folder) {}
  static void on_wakeup(void* data, uint64_t count);
  void wake();
  // Main thread: IO stopped by removing the device's nodes, the change performed, nodes again.
  void carry_out(const hal::ConfigurationRequest& request);

  pw_loop* loop_;
  pw_core* core_;
  std::string state_folder_;
  spa_source* wakeup_ = nullptr;
  std::unique_ptr<PlugInStorage> storage_;
  std::unique_ptr<hal::PlugInHost> host_;
  std::map<AudioObjectID, std::unique_ptr<DeviceNodes>> devices_;
  std::function<void()> published_;

  std::mutex mutex_;  // guards what the plug-in's threads hand over
  bool refresh_pending_ = false;
  std::vector<hal::ConfigurationRequest> requests_;
};

}  // namespace kavren::audiod
