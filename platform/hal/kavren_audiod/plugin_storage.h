// A plug-in's storage on disk: what it writes with WriteToStorage survives a restart of the
// daemon. One JSON file per plug-in, named by its bundle identifier; booleans, numbers and
// strings are kept, other values are not.
#pragma once

#include <string>
#include <string_view>

#include <kavren/core/object.h>

namespace kavren::hal {
class PlugInHost;
}

namespace kavren::audiod {

class PlugInStorage {
 public:
  PlugInStorage(std::string folder, std::string_view bundle_identifier);

  // Hands everything stored on disk to the host, before the plug-in is initialised.
  void load_into(hal::PlugInHost& host) const;
  // Records one written value and rewrites the file (atomically, through a rename).
  void write(std::string_view key, const core::Object* value);

  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
};

}  // namespace kavren::audiod
