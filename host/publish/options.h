// kavren_publish's command line and its exit codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "raw_video.h"

namespace kavren::publish {

// Each kind of failure has its own exit code, so a script can tell them apart.
enum ExitCode {
  kExitOk = 0,
  kExitTool = 1,        // the region or kavren_cam failed
  kExitUsage = 2,       // a bad command line, or kavren_cam not found
  kExitPixelFormat = 3, // --pixel-format names no format we take
  kExitSize = 4,        // --size of 0 pixels or above the largest frame
  kExitInput = 5,       // the input or picture file cannot be opened or read
  kExitShortFrame = 6,  // the input ended inside a frame
  kExitPicture = 7,     // the picture file is no PNG or JPEG we can decode
};

enum class Source { kBars, kInput, kImage };

struct Options {
  Source source = Source::kBars;
  std::string path;  // --input (- for standard input) or --image
  RawFormat format = RawFormat::kBGRA;
  bool loop = false;
  bool size_given = false;
  int32_t width = 1280;
  int32_t height = 720;
  bool portrait = false;
  int32_t fps = 30;
  double seconds = 0;  // 0: until stopped
  std::string cam;
  std::string name;
};

// The options, or the exit code after a line on standard error saying what is wrong.
struct Parsed {
  std::optional<Options> options;
  int exit_code = kExitOk;
};
Parsed parse_options(int argc, char** argv);

}  // namespace kavren::publish
