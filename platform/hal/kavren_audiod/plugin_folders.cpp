#include "plugin_folders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <kavren/hal/trusted_files.h>

namespace kavren::audiod {

namespace fs = std::filesystem;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::string xdg_folder(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/" + under_home;
}

// The installed plug-in folder, found from where this program lies, so that an installation moved
// to another prefix (or staged with DESTDIR) still finds its own plug-ins.
std::string installed_folder() {
  std::error_code failure;
  const fs::path self = fs::read_symlink("/proc/self/exe", failure);
  if (failure) return KAVREN_PLUGIN_FOLDER_FROM_BINDIR;
  return (self.parent_path() / KAVREN_PLUGIN_FOLDER_FROM_BINDIR).lexically_normal().string();
}

}  // namespace

std::vector<std::string> plugin_folders() {
  return {xdg_folder("XDG_DATA_HOME", ".local/share") + "/kavren/audio-plugins", installed_folder()};
}

std::vector<std::string> find_bundles(const std::vector<std::string>& folders) {
  std::vector<std::string> bundles;
  for (const std::string& folder : folders) {
    std::error_code failure;
    if (!fs::exists(folder, failure)) continue;
    if (const std::string why = hal::untrusted_folder(folder); !why.empty()) {
      std::fprintf(stderr, "kavren_audiod: skipping folder %s: %s\n", folder.c_str(), why.c_str());
      continue;
    }
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, failure)) {
      if (entry.is_directory(failure) && entry.path().extension() == ".driver") found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    bundles.insert(bundles.end(), found.begin(), found.end());
  }
  return bundles;
}

std::string state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state") + "/kavren"; }

}  // namespace kavren::audiod
