// The small key=value text files of the Linux manager: identity files and per-user records.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kavren::sysext::linux_manager {

using KeyValues = std::map<std::string, std::string>;

// Reads key=value lines (blank lines and lines starting with '#' are skipped); none when the file
// cannot be read, is larger than a small text file or has a line without '=' (then *problem,
// when given, says which, naming the file).
std::optional<KeyValues> read_key_values(const std::string& path, std::string* problem = nullptr);

// Writes the pairs to a file beside path and renames it over path, so readers see the old or the
// new file whole. Mode 0600. Returns 0 or an errno value (EINVAL for a value with a line break).
int write_key_values(const std::string& path, const KeyValues& values);

// Creates the folder and its missing parents with mode 0700. Returns 0 or an errno value.
int make_folders(const std::string& path);

}  // namespace kavren::sysext::linux_manager
