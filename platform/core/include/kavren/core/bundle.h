// Bundles (the CFBundle stand-in for a loadable plug-in): a loaded bundle registers its identifier
// and folder; code inside it finds the bundle by identifier and asks for its resources, which are
// files in <folder>/Contents/Resources.
#pragma once

#include <string>
#include <string_view>

#include "kavren/core/url.h"

namespace kavren::core {

class Bundle {
 public:
  const std::string& identifier() const { return identifier_; }
  std::string folder() const;

 private:
  friend class BundleRegistry;
  Bundle(std::string identifier, std::string folder)
      : identifier_(std::move(identifier)), folder_(std::move(folder)) {}
  std::string identifier_;
  std::string folder_;  // guarded by the registry's lock: a bundle may be registered again
};

// Registers (or moves) the bundle with this identifier to an absolute folder. Returns
// kStatusInvalidArgument for an empty identifier or a folder that is not absolute.
Status register_bundle(std::string_view identifier, std::string_view folder);

// The registered bundle, or none. The bundle lives as long as the process; no reference is handed out.
const Bundle* find_bundle(std::string_view identifier);

// A new URL (owned by the caller) of the named resource in the bundle's Contents/Resources, or none
// when the bundle is null, the name is empty or leads out of that folder, or no such file exists.
Ref<Url> copy_resource_url(const Bundle* bundle, std::string_view name);

}  // namespace kavren::core
