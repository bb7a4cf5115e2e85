// The demo host's command line.
#pragma once

#include <optional>
#include <string>

namespace kavren::demo {

struct Options {
  std::string cam;          // kavren_cam to start
  std::string sysext;       // libkavren_sysext to load
  std::string extension;    // bundle identifier of the camera extension
  std::string camera_id;    // camera to capture; empty: chosen by name or the first listed
  std::string camera_name;  // camera to capture, by its name in the list
  std::string events;       // file that receives one line per settled phase; empty: none
  int width = 1920, height = 1080, fps = 30;
  // Seconds each phase goes on once it shows what it is about (the feed connected, the
  // placeholder up, the camera delivering); 0 skips the processed camera.
  double landscape = 6, portrait = 6, pause = 4, processed = 6;
};

// The options, or none after printing the usage (to standard error) for a bad command line.
// Programs and library default to their places beside this program, as installed or built.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace kavren::demo
