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
  // The plug-in's own file, with links resolved: a package may link it into GStreamer's folder
  // from the one beside the programs. A relative path is resolved against the current folder.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) file = std::filesystem::absolute(info.dli_fname, ec);
  const std::filesystem::path folder = file.parent_path();
  const std::filesystem::path installed = (folder / KAVREN_GST_TOOL_FROM_PLUGIN).lexically_normal();
  const std::filesystem::path built = (folder / KAVREN_GST_TOOL_FROM_BUILT_PLUGIN).lexically_normal();
  for (const auto& candidate : {installed, built}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return installed.string();
}

}  // namespace kavren::gst
