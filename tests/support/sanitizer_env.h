// Running a program built without the sanitizers that loads a module of ours built with them.
#pragma once

#include <string>
#include <vector>

namespace kavren::test {

// Environment entries for such a program (gst-launch-1.0 loading the GStreamer plug-in): the
// sanitizer runtimes preloaded and leak checks off (the program's own memory at exit is not ours
// to judge). Empty in a build without sanitizers.
std::vector<std::string> sanitizer_preload_env();

}  // namespace kavren::test
