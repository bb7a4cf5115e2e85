// Where plug-in bundles are found and where a plug-in's storage is kept, following the XDG base
// directories of the user the daemon runs for.
#pragma once

#include <string>
#include <vector>

namespace kavren::audiod {

// $XDG_DATA_HOME/kavren/audio-plugins (or ~/.local/share/...), then the installed folder.
std::vector<std::string> plugin_folders();

// The bundles (folders whose name ends in ".driver") of each folder in turn, each folder's in
// name order. Missing folders are skipped; so is a folder that others could change (it, or a
// folder on the way to it, is not the user's or root's, or others can write it: see
// kavren/hal/trusted_files.h), with one line on standard error that says why.
std::vector<std::string> find_bundles(const std::vector<std::string>& folders);

// $XDG_STATE_HOME/kavren (or ~/.local/state/kavren).
std::string state_folder();

}  // namespace kavren::audiod
