// Where the plug-in finds kavren_cam when no path is given: beside it in the same installation
// (the install layout fixes the relative path), or in the build tree it was built in.
#pragma once

#include <string>

namespace kavren::gst {

// The first candidate that is an executable file, else the installed one (so an error names it).
std::string default_tool_path();

}  // namespace kavren::gst
