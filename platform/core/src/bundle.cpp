// Bundle registry and resource lookup.
#include "kavren/core/bundle.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

namespace kavren::core {

// Maps identifiers to bundles for the whole process and resolves resource names to file URLs.
// Registration and lookup share one registry, whose mutex guards the map and also the folder of
// each bundle, so Bundle::folder goes back through the registry instead of reading its own field.
// Entries are not removed, so a pointer returned by a lookup stays valid.
class BundleRegistry {
 public:
  static BundleRegistry& instance() {
    static BundleRegistry* const registry = new BundleRegistry();  // bundles live for the process
    return *registry;
  }

  Status add(std::string_view identifier, std::string_view folder) {
    if (identifier.empty() || folder.empty() || folder.front() != '/') return kStatusInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& bundle = bundles_[std::string(identifier)];
    if (bundle) {
      // Registering an identifier again changes the folder in place, so pointers handed out
      // earlier stay valid and see the new path.
      bundle->folder_ = std::string(folder);
    } else {
      bundle.reset(new Bundle(std::string(identifier), std::string(folder)));
    }
    return kStatusOk;
  }

  const Bundle* find(std::string_view identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bundles_.find(std::string(identifier));
    return it == bundles_.end() ? nullptr : it->second.get();
  }

  std::string folder_of(const Bundle& bundle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, because add may be replacing this string on another thread.
    return bundle.folder_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Bundle>> bundles_;
};

std::string Bundle::folder() const { return BundleRegistry::instance().folder_of(*this); }

Status register_bundle(std::string_view identifier, std::string_view folder) {
  return BundleRegistry::instance().add(identifier, folder);
}

const Bundle* find_bundle(std::string_view identifier) { return BundleRegistry::instance().find(identifier); }

Ref<Url> copy_resource_url(const Bundle* bundle, std::string_view name) {
  // A resource is a file directly inside Contents/Resources: no separators, no "." or "..".
  if (bundle == nullptr || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  // With folder "/a" and name "x.png" this gives "/a/Contents/Resources/x.png".
  const std::string path = bundle->folder() + "/Contents/Resources/" + std::string(name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return Url::make_file(path);
}

}  // namespace kavren::core
