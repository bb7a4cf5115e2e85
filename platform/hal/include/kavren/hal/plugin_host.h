// The audio-server stand-in: loads a plug-in bundle with dlopen, finds the factory its Info.json
// registers for the audio server plug-in type, queries the driver interface and initialises it
// with a host interface whose storage, notifications and configuration-change requests a test or
// a tool can read and script. Deferred work of the plug-in runs on the dispatch stand-in; the
// wait_ functions let a caller wait for what it sends.
//
// Bundle folder layout:
//   Contents/Info.json       CFBundleIdentifier, CFBundleExecutable, CFPlugInFactories, CFPlugInTypes
//   Contents/MacOS/<executable>
//   Contents/Resources/...   found through the core bundle registry
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kavren/core/object.h>

#include "kavren/hal/plugin_interface.h"

namespace kavren::hal {

struct BundleInfo {
  std::string folder;        // absolute
  std::string identifier;
  std::string executable;    // absolute path of the module
  std::string factory_name;  // the factory registered for the audio server plug-in type
};

// Reads a bundle's Info.json. On failure returns false and says why in *error.
bool read_bundle_info(std::string_view folder, BundleInfo* info, std::string* error);

struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
  std::thread::id thread;  // the thread the plug-in called from
};

struct ConfigurationRequest {
  AudioObjectID device;
  UInt64 action;
  std::thread::id thread;
};

// What a long-running host does with the plug-in's calls as they arrive. Called on the plug-in's
// thread, after the call is recorded and with no lock of the host held.
class PlugInListener {
 public:
  virtual ~PlugInListener() = default;
  virtual void properties_changed(const Notification& notification) = 0;
  virtual void configuration_requested(const ConfigurationRequest& request) = 0;
  virtual void storage_written(std::string_view key, const core::Object* value) = 0;
};

class PlugInHost {
 public:
  struct Options {
    // Load a private copy of the module, so that its state starts fresh even when the same
    // bundle was loaded before in this process (each test gets its own driver).
    bool private_copy = false;
    // Keep notifications and configuration requests for notifications() and the wait_ calls; a
    // host that serves for days hands them to its listener only.
    bool keep_records = true;
    // Told of every call; must outlive the host.
    PlugInListener* listener = nullptr;
  };

  // Registers the bundle, loads its module, calls the factory with the plug-in type UUID and
  // queries the driver interface. Null on failure, with the reason in *error.
  static std::unique_ptr<PlugInHost> open(std::string_view bundle_folder, std::string* error);
  static std::unique_ptr<PlugInHost> open(std::string_view bundle_folder, const Options& options, std::string* error);
  // Detaches the host: calls the plug-in makes later are ignored. The module stays loaded, as an
  // audio server never unloads a driver.
  ~PlugInHost();
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;

  // Hands the plug-in this host (Initialize) and returns its status.
  OSStatus initialize();

  const BundleInfo& bundle() const { return bundle_; }
  AudioServerPlugInDriverRef driver() const { return driver_; }
  // The driver's table, for calls such as host.table().HasProperty(host.driver(), ...).
  const AudioServerPlugInDriverInterface& table() const { return **driver_; }
  AudioServerPlugInHostRef host_interface() const;
  // The factory the bundle registered, for tests of the factory itself.
  AudioServerPlugInFactory factory() const { return factory_; }

  // Storage: what the plug-in reads with CopyFromStorage and writes with WriteToStorage.
  void store(std::string_view key, const core::Object* value);  // null removes the key
  core::Ref<core::Object> stored(std::string_view key) const;

  std::vector<Notification> notifications() const;
  std::vector<ConfigurationRequest> configuration_requests() const;
  void clear_records();

  // Wait until at least `count` notifications (or requests) have arrived; false at the deadline.
  bool wait_for_notifications(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool wait_for_configuration_requests(size_t count,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Performs every configuration change asked for so far, as the server does with IO stopped;
  // returns the last status.
  OSStatus perform_configuration_changes();

  struct Port;

 private:
  PlugInHost() = default;
  BundleInfo bundle_;
  std::string private_module_;  // the private copy's path, removed on destruction
  AudioServerPlugInFactory factory_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  Port* port_ = nullptr;  // lives for the process: the plug-in may call it at any time
};

}  // namespace kavren::hal
