// kavren_audiod's two faces: the daemon that serves plug-in bundles on PipeWire, and the
// command that gets or sets a property of a running daemon's plug-in.
#pragma once

#include <string>
#include <vector>

namespace kavren::audiod {

// Serves the bundles (every bundle of the plug-in folders when none is named) until SIGINT or
// SIGTERM, or until PipeWire goes away; returns the exit code.
int serve(const std::vector<std::string>& bundles);

// get|set [--bundle ID] [--scope S] OBJECT SELECTOR [VALUE]: prints the answer; returns the exit
// code.
int control_command(const std::vector<std::string>& args);

}  // namespace kavren::audiod
