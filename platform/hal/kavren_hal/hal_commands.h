// kavren_hal, the inspector for audio plug-in developers: loads a plug-in bundle through the
// audio-server stand-in and runs commands on it. See docs/programs.md ("kavren_hal").
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kavren::hal {

// Exit codes: 0 the commands ran and every status was 0; 1 a call answered a non-zero status or
// the loopback check failed; 2 bad command line; 3 the bundle could not be loaded.
int run_inspector(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kavren::hal
