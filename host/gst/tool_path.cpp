#include "tool_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace kavren::gst {

std::string default_tool_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_tool_path), &info) == 0 || info.dli_fname == nullptr) {
    return "kavren_cam";
  }
  std::error_code ec;  // a plug-in loaded through a relative path: resolved against the current folder
  const std::filesystem::path folder = std::filesystem::absolute(info.dli_fname, ec).parent_path();
  const std::filesystem::path installed = (folder / KAVREN_GST_TOOL_FROM_PLUGIN).lexically_normal();
  const std::filesystem::path built = (folder / KAVREN_GST_TOOL_FROM_BUILT_PLUGIN).lexically_normal();
  for (const auto& candidate : {installed, built}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return installed.string();
}

}  // namespace kavren::gst
