/*
 * Builds the options by filling in defaults first and then letting each flag and its value
 * overwrite one of them. Default paths are looked up from the running executable's folder, falling
 * back to the working directory if that link cannot be read. Numbers must parse completely and lie
 * in range; the first bad argument ends parsing with the usage text and no result.
 */
#include "options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kavren_ids.h"

namespace kavren::demo {

namespace {

constexpr char kUsage[] =
    "usage: kavren_demo_host [--cam PATH] [--sysext PATH] [--extension ID]\n"
    "                        [--camera ID | --camera-name NAME] [--size WxH] [--fps N]\n"
    "                        [--phases LANDSCAPE,PORTRAIT,PAUSE,PROCESSED seconds] [--events FILE]\n";

std::filesystem::path own_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : self.parent_path();
}

// The first of `candidates` (relative to this program's folder) that exists.
std::string beside_me(std::initializer_list<const char*> candidates) {
  const auto folder = own_folder();
  for (const char* c : candidates) {
    const auto path = (folder / c).lexically_normal();
    if (std::filesystem::exists(path)) return path.string();
  }
  // With no candidate present, the first is returned anyway, so the caller gets a path to name in
  // its error.
  return (folder / *candidates.begin()).lexically_normal().string();
}

bool parse_int(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // `end == text` catches text without digits and `*end` catches leftovers, so "30" passes but
  // "30fps" does not; `out` keeps its value on failure.
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// For "1280x720", the part before the first 'x' is copied because strtol needs text that ends
// there. Each side may reach 3840 but the area is capped, so 2160x3840 passes and 3840x3840 does
// not.
bool parse_size(const char* text, int& w, int& h) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string left(text, x);
  return parse_int(left.c_str(), 16, 3840, w) && parse_int(x + 1, 16, 3840, h) && w * h <= 3840 * 2160;
}

bool parse_phases(const char* text, Options& o) {
  double* fields[] = {&o.landscape, &o.portrait, &o.pause, &o.processed};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (end == p || !(v >= 0 && v <= 7 * 86400.0)) return false;  // up to a week
    *fields[i] = v;
    if (i < 3 && *end != ',') return false;
    if (i == 3 && *end != '\0') return false;
    p = end + 1;
  }
  return true;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.cam = beside_me({"kavren_cam", "../bin/kavren_cam", "../cam_tool/kavren_cam"});
  // By its soname: the unversioned name belongs to the development files.
  o.sysext = beside_me({"../lib/libkavren_sysext.so.1", "libkavren_sysext.so.1", "../sysext_lib/libkavren_sysext.so.1"});
  o.extension = kCameraExtensionBundleId;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Null for the last argument, so a trailing flag without a value falls through to the usage
    // text.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (arg == "--cam" && ok) o.cam = value;
    else if (arg == "--sysext" && ok) o.sysext = value;
    else if (arg == "--extension" && ok) o.extension = value;
    else if (arg == "--camera" && ok) o.camera_id = value;
    else if (arg == "--camera-name" && ok) o.camera_name = value;
    else if (arg == "--events" && ok) o.events = value;
    else if (arg == "--size" && ok) ok = parse_size(value, o.width, o.height);
    else if (arg == "--fps" && ok) ok = parse_int(value, 1, 120, o.fps);
    else if (arg == "--phases" && ok) ok = parse_phases(value, o);
    else ok = false;
    if (!ok) {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
    ++i;
  }
  return o;
}

}  // namespace kavren::demo
