/*
 * Loads an audio server plug-in bundle into this process and plays the server's side of the
 * plug-in interface. PlugInHost::open reads Info.json, loads the module, asks its factory for the
 * driver and creates a Port; initialize then hands the plug-in the Port's function table. Calls
 * from the plug-in arrive through that table on whatever thread it uses, and meet the host's own
 * methods in the Port, whose mutex guards the records and the storage. The Port outlives its host,
 * so a late call finds a detached port and not freed memory.
 */
#include "kavren/hal/plugin_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <type_traits>
#include <filesystem>
#include <map>
#include <mutex>

#include <kavren/core/bundle.h>
#include <kavren/core/string.h>
#include <kavren/core/uuid.h>
#include <nlohmann/json.hpp>

#include "kavren/hal/audio_constants.h"
#include "kavren/hal/trusted_files.h"

namespace kavren::hal {

namespace fs = std::filesystem;

namespace {

// What the plug-in holds as the host reference: the interface table, then the way back to the
// port. A standard-layout record, so the reference converts back to it.
struct PortInterface {
  // Must stay the first member: the plug-in is given the address of this table, and Port::of casts
  // that address back to the whole record.
  AudioServerPlugInHostInterface table;
  PlugInHost::Port* port;
};
static_assert(std::is_standard_layout_v<PortInterface> && offsetof(PortInterface, table) == 0);

}  // namespace

// A port lives for the process; its host detaches it when it goes.
struct PlugInHost::Port {
  PortInterface interface;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Cleared by the host's destructor. From then on calls still answer 0, but nothing is recorded,
  // stored or told to a listener.
  bool attached = true;
  // When false, notifications and requests reach only the listener, so a wait for one or more
  // records runs to its deadline.
  bool keep_records = true;
  PlugInListener* listener = nullptr;
  // The transparent comparison lets stored look a string_view up without building a string.
  std::map<std::string, core::Ref<core::Object>, std::less<>> storage;
  std::vector<Notification> notifications;
  std::vector<ConfigurationRequest> requests;

  // Valid only for a reference that came from host_interface; any other pointer would be read as a
  // PortInterface.
  static Port* of(AudioServerPlugInHostRef host) { return reinterpret_cast<const PortInterface*>(host)->port; }
};

namespace {

std::string key_text(CFObject key) {
  const auto* text = core::cast<core::String>(key);
  // Keys that are not strings all become the empty text and so share one storage entry.
  return text != nullptr ? std::string(text->utf8()) : std::string();
}

// Records a call of the plug-in under the port's lock, then tells the listener outside it.
template <class Record, class Tell>
OSStatus deliver(PlugInHost::Port* port, Record record, Tell tell) {
  // The listener is copied under the lock but called after it is released. The mutex is not
  // recursive, so a listener that called back into the host, say to read notifications, would
  // otherwise deadlock.
  PlugInListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    if (!port->attached) return 0;
    listener = port->listener;
    record();
    // Storage writes wake the waiters too. That does no harm, since each wait checks its own count
    // again.
    port->changed.notify_all();
  }
  if (listener != nullptr) tell(*listener);
  return 0;
}

OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                            const AudioObjectPropertyAddress* addresses) {
  PlugInHost::Port* port = PlugInHost::Port::of(host);
  // The addresses are copied because the array belongs to the plug-in and the record outlives the
  // call. A null array gives an empty list whatever the count says.
  Notification notification{object, {}, std::this_thread::get_id()};
  if (addresses != nullptr) notification.addresses.assign(addresses, addresses + count);
  return deliver(
      port, [&] { if (port->keep_records) port->notifications.push_back(notification); },
      [&](PlugInListener& listener) { listener.properties_changed(notification); });
}

OSStatus copy_from_storage(AudioServerPlugInHostRef host, CFObject key, CFObject* out) {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = nullptr;
  PlugInHost::Port* port = PlugInHost::Port::of(host);
  // The lock is held until the object is retained, so a store on another thread cannot drop the
  // port's reference in between. A missing key is not an error: the status is 0 and *out stays
  // null.
  std::lock_guard<std::mutex> lock(port->mutex);
  const auto found = port->storage.find(key_text(key));
  if (!port->attached || found == port->storage.end()) return 0;
  core::retain(found->second.get());  // the plug-in owns what it receives
  *out = found->second.get();
  return 0;
}

OSStatus write_to_storage(AudioServerPlugInHostRef host, CFObject key, CFObject value) {
  PlugInHost::Port* port = PlugInHost::Port::of(host);
  const std::string text = key_text(key);
  // The port keeps a reference of its own, so the plug-in may release the value once the call
  // returns.
  return deliver(
      port,
      [&] { port->storage[text] = core::Ref<core::Object>::retain(const_cast<core::Object*>(value)); },
      [&](PlugInListener& listener) { listener.storage_written(text, value); });
}

// Only notes the request; the change itself is made when perform_configuration_changes is called.
// The last argument is not kept, and the plug-in gets a null pointer in its place then.
OSStatus request_configuration_change(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action, void*) {
  PlugInHost::Port* port = PlugInHost::Port::of(host);
  const ConfigurationRequest request{device, action, std::this_thread::get_id()};
  return deliver(
      port, [&] { if (port->keep_records) port->requests.push_back(request); },
      [&](PlugInListener& listener) { listener.configuration_requested(request); });
}

// Ports are never freed: a plug-in keeps its host pointer for the life of the process.
PlugInHost::Port* new_port() {
  static std::mutex mutex;
  // The vector is itself never deleted, so no static destructor frees the ports at exit while
  // plug-in threads may still be running. It holds pointers, so growing it does not move a Port
  // whose address a plug-in has.
  static auto* ports = new std::vector<std::unique_ptr<PlugInHost::Port>>;
  auto port = std::make_unique<PlugInHost::Port>();
  port->interface = {{properties_changed, copy_from_storage, write_to_storage, request_configuration_change},
                     port.get()};
  std::lock_guard<std::mutex> lock(mutex);
  ports->push_back(std::move(port));
  return ports->back().get();
}

std::string type_uuid_text() {
  core::UuidBytes bytes;
  std::copy(std::begin(kAudioServerPlugInTypeUUIDBytes.byte), std::end(kAudioServerPlugInTypeUUIDBytes.byte),
            bytes.begin());
  return core::Uuid::constant(bytes)->text();
}

// The whole of a small trusted file.
bool read_trusted_text(const std::string& path, std::string* text, std::string* error) {
  // The loop stops once the text has passed the limit, so an oversized file costs at most one
  // buffer more than 1 MiB. A file of exactly 1,048,576 bytes is accepted. The data is appended,
  // so the caller passes an empty string.
  constexpr size_t kLimit = 1 << 20;
  const int fd = open_trusted_file(path, error);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  while (text->size() <= kLimit && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) text->append(buffer, size_t(n));
  }
  close(fd);
  if (text->size() > kLimit) {
    *error = path + " is larger than 1 MiB";
    return false;
  }
  return true;
}

// Opening this path reaches the file already held open, even if its name has since been given to
// another file.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A copy of the opened module in a folder of its own, so dlopen loads a new instance.
bool copy_module(int module, const std::string& name, std::string* copy, std::string* error) {
  std::error_code failure;
  const fs::path temp = fs::temp_directory_path(failure);
  std::string folder = ((failure ? fs::path("/tmp") : temp) / "kavren_hal_XXXXXX").string();
  // mkdtemp writes the unique name over the X characters in place, so folder holds the real path
  // afterwards.
  if (mkdtemp(folder.data()) == nullptr) {
    *error = "cannot make a folder for the module copy";
    return false;
  }
  *copy = (fs::path(folder) / fs::path(name).filename()).string();
  // *copy is set before the copying starts. It is the host's private_module_, so if the copy fails
  // the host's destructor still knows which folder to remove.
  if (!fs::copy_file(descriptor_path(module), *copy, failure)) {
    *error = "cannot copy " + name + ": " + failure.message();
    return false;
  }
  return true;
}

// Opens the module to load, refusing one that others could have put there or changed: its folder
// and every folder on the way, then the file, not followed when it is a link.
int open_module(const std::string& module, std::string* error) {
  if (std::string why = untrusted_folder(fs::path(module).parent_path().string()); !why.empty()) {
    *error = why;
    return -1;
  }
  return open_trusted_file(module, error);
}

// Loads the opened file itself, not whatever its path names by now. The descriptor stays open for
// the life of the process: the loader knows the module by the descriptor's path, and a number used
// again would make a later load find this module instead of its own.
void* load_module(int fd) { return dlopen(descriptor_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL); }

}  // namespace

// On failure *error says why, and *info may already be partly filled.
bool read_bundle_info(std::string_view folder, BundleInfo* info, std::string* error) {
  std::error_code failure;
  const fs::path root = fs::canonical(fs::path(folder), failure);
  if (failure) {
    *error = "no bundle at " + std::string(folder);
    return false;
  }
  if (std::string why = untrusted_folder(std::string(folder)); !why.empty()) {
    *error = why;
    return false;
  }
  const fs::path description = root / "Contents" / "Info.json";
  // symlink_status does not follow links, so a dangling link counts as present here and is left
  // for open_trusted_file to judge.
  if (!fs::exists(fs::symlink_status(description, failure))) {
    *error = "no Contents/Info.json in " + root.string();
    return false;
  }
  std::string text;
  if (!read_trusted_text(description.string(), &text, error)) return false;
  // With exceptions off, malformed JSON gives a discarded value that is not an object. Each lookup
  // below then comes back empty, and the missing identifier is what gets reported.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  // Gives an empty string for a missing key, a value that is not a string or a parent that is not
  // an object, so callers need only test for empty.
  const auto text_at = [&](const nlohmann::json& object, const std::string& key) -> std::string {
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  info->folder = root.string();
  info->identifier = text_at(json, "CFBundleIdentifier");
  const std::string executable = text_at(json, "CFBundleExecutable");
  // A slash in the name could lead out of Contents/MacOS, so only a bare file name is taken.
  if (info->identifier.empty() || executable.empty() || executable.find('/') != std::string::npos) {
    *error = "Info.json of " + root.string() + " lacks CFBundleIdentifier or a plain CFBundleExecutable";
    return false;
  }
  info->executable = (root / "Contents" / "MacOS" / executable).string();
  // The factory registered for the plug-in type: CFPlugInTypes[type] lists factory UUIDs, and
  // CFPlugInFactories maps each to a function name.
  const auto types = json.is_object() ? json.find("CFPlugInTypes") : json.end();
  const auto factories = json.is_object() ? json.find("CFPlugInFactories") : json.end();
  if (types != json.end() && types->is_object() && factories != json.end()) {
    // The key is compared as text, so Info.json must spell the type UUID just as Uuid::text does.
    const auto listed = types->find(type_uuid_text());
    // Only the first listed factory is considered; later entries are ignored even if the first has
    // no function name.
    if (listed != types->end() && listed->is_array() && !listed->empty() && listed->front().is_string()) {
      info->factory_name = text_at(*factories, listed->front().get<std::string>());
    }
  }
  if (info->factory_name.empty()) {
    *error = "Info.json of " + root.string() + " registers no factory for the audio server plug-in type";
    return false;
  }
  return true;
}

std::unique_ptr<PlugInHost> PlugInHost::open(std::string_view bundle_folder, std::string* error) {
  return open(bundle_folder, Options{}, error);
}

// Each early return destroys the half-built host, whose destructor removes a private copy if one
// was made. The steps are ordered so that the port comes last, when nothing more can fail.
std::unique_ptr<PlugInHost> PlugInHost::open(std::string_view bundle_folder, const Options& options,
                                             std::string* error) {
  std::unique_ptr<PlugInHost> host(new PlugInHost);
  if (!read_bundle_info(bundle_folder, &host->bundle_, error)) return nullptr;
  // Done before the module is loaded, so the bundle is already registered when the plug-in's own
  // code first runs.
  if (core::register_bundle(host->bundle_.identifier, host->bundle_.folder) != core::kStatusOk) {
    *error = "cannot register bundle " + host->bundle_.identifier;
    return nullptr;
  }
  int module = open_module(host->bundle_.executable, error);
  if (module < 0) return nullptr;
  if (options.private_copy) {
    const bool copied = copy_module(module, host->bundle_.executable, &host->private_module_, error);
    // The original's descriptor was needed only as the source of the copy; the copy is opened
    // afresh and its descriptor takes over.
    close(module);
    if (!copied) return nullptr;
    module = open_trusted_file(host->private_module_, error);
    if (module < 0) return nullptr;
  }
  void* handle = load_module(module);
  if (handle == nullptr) {
    *error = std::string("cannot load the module: ") + dlerror();
    // No module was loaded under this descriptor's path, so its number may be used again. Once
    // dlopen succeeds it has to stay open, on the failure paths below as well.
    close(module);
    return nullptr;
  }
  host->factory_ = reinterpret_cast<AudioServerPlugInFactory>(dlsym(handle, host->bundle_.factory_name.c_str()));
  if (host->factory_ == nullptr) {
    *error = "the module exports no " + host->bundle_.factory_name;
    return nullptr;
  }
  const core::Ref<core::Uuid> type = core::Uuid::parse(type_uuid_text());
  // The factory returns a pointer to a pointer to a function table, in the COM manner.
  // QueryInterface is then asked for the driver interface, and that answer, not the factory's
  // object, is what the host calls.
  auto* object = static_cast<AudioServerPlugInDriverInterface**>(host->factory_(nullptr, type.get()));
  void* driver = nullptr;
  if (object == nullptr || *object == nullptr ||
      (*object)->QueryInterface(object, kAudioServerPlugInDriverInterfaceUUIDBytes, &driver) != 0 ||
      driver == nullptr) {
    *error = "the factory made no audio server driver";
    return nullptr;
  }
  host->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
  // Ports are never freed, so one is made only after the driver has been obtained. Its fields can
  // be set without the lock because the plug-in does not get the reference before initialize.
  host->port_ = new_port();
  host->port_->keep_records = options.keep_records;
  host->port_->listener = options.listener;
  return host;
}

PlugInHost::~PlugInHost() {
  // Null when open failed before making a port.
  if (port_ != nullptr) {
    std::lock_guard<std::mutex> lock(port_->mutex);
    port_->attached = false;
    port_->listener = nullptr;
    port_->storage.clear();
  }
  // On Linux a loaded module stays mapped after its file is unlinked. The file goes first because
  // fs::remove deletes only an empty folder.
  if (!private_module_.empty()) {
    std::error_code ignored;
    fs::remove(private_module_, ignored);
    fs::remove(fs::path(private_module_).parent_path(), ignored);
  }
}

// No lock is held here, so the plug-in may call back into the host table from inside Initialize.
OSStatus PlugInHost::initialize() { return table().Initialize(driver_, host_interface()); }

AudioServerPlugInHostRef PlugInHost::host_interface() const { return &port_->interface.table; }

// A null value erases the key. The listener is not told, unlike when the plug-in writes.
void PlugInHost::store(std::string_view key, const core::Object* value) {
  std::lock_guard<std::mutex> lock(port_->mutex);
  if (value == nullptr) {
    port_->storage.erase(std::string(key));
  } else {
    port_->storage[std::string(key)] = core::Ref<core::Object>::retain(const_cast<core::Object*>(value));
  }
}

// Returns a reference of its own, so the object stays valid if the key is overwritten later.
core::Ref<core::Object> PlugInHost::stored(std::string_view key) const {
  std::lock_guard<std::mutex> lock(port_->mutex);
  const auto found = port_->storage.find(key);
  return found != port_->storage.end() ? found->second : nullptr;
}

// Returns a copy, which later calls of the plug-in do not change.
std::vector<Notification> PlugInHost::notifications() const {
  std::lock_guard<std::mutex> lock(port_->mutex);
  return port_->notifications;
}

std::vector<ConfigurationRequest> PlugInHost::configuration_requests() const {
  std::lock_guard<std::mutex> lock(port_->mutex);
  return port_->requests;
}

void PlugInHost::clear_records() {
  std::lock_guard<std::mutex> lock(port_->mutex);
  port_->notifications.clear();
  port_->requests.clear();
}

// Counts all records since the last clear_records, not just new ones: with two already there, a
// count of 3 waits for one more and a count of 2 returns at once. False means the deadline passed
// first.
bool PlugInHost::wait_for_notifications(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(port_->mutex);
  return port_->changed.wait_for(lock, deadline, [&] { return port_->notifications.size() >= count; });
}

bool PlugInHost::wait_for_configuration_requests(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(port_->mutex);
  return port_->changed.wait_for(lock, deadline, [&] { return port_->requests.size() >= count; });
}

OSStatus PlugInHost::perform_configuration_changes() {
  OSStatus status = 0;
  // Works on a copy with the lock released, since the plug-in may well report property changes
  // while it performs the change, and those calls take the same mutex.
  for (const ConfigurationRequest& request : configuration_requests()) {
    status = table().PerformDeviceConfigurationChange(driver_, request.device, request.action, nullptr);
  }
  std::lock_guard<std::mutex> lock(port_->mutex);
  port_->requests.clear();
  return status;
}

}  // namespace kavren::hal
