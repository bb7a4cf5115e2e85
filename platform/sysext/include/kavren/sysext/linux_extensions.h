// The Linux system-extension manager's view of the disk and of running extensions.
//
// An extension is an installed program in a folder named by its bundle identifier, looked up
// first under $XDG_DATA_HOME/kavren/extensions/<id>/ (default ~/.local/share) and then under the
// build's install prefix (<prefix>/libexec/kavren/extensions/<id>/). The folder holds the program
// and an identity file, extension.info, of key=value lines:
//   identifier=<bundle identifier, equal to the folder's name>
//   bundle_version=<version>
//   short_version=<short version>
//   executable=<file name of the program inside the folder>
// An activated extension is recorded for the user in $XDG_STATE_HOME/kavren/extensions/<id>.record
// (default ~/.local/state), with its versions, its program and the PID it was started with; its
// standard output and error go to <id>.log beside the record.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/core/object.h"

namespace kavren::sysext::linux_manager {

inline constexpr char kIdentityFileName[] = "extension.info";

// A plain reverse-DNS name: letters, digits, '-', '_' and '.', not empty, not starting with '.',
// no "..". Only such a name may become a folder name and a program to start.
bool is_valid_identifier(std::string_view identifier);

// The folders searched for extensions, in order.
std::vector<std::string> extension_roots();
// The per-user state folder: $XDG_STATE_HOME/kavren.
std::string state_folder();

// An extension as found on disk.
struct Extension {
  std::string identifier;
  std::optional<std::string> bundle_version;
  std::optional<std::string> short_version;
  std::string program;  // absolute path of the program
};

// The first valid extension with this identifier under the roots; none when there is none (or the
// identifier is not valid).
std::optional<Extension> find_extension(std::string_view identifier);
// Reads the identity file of one folder; none when it is missing, malformed, names another
// identifier or its program is not an executable file in the folder.
std::optional<Extension> read_extension_folder(const std::string& folder,
                                               std::string_view identifier);

// What the manager recorded when it activated an extension for the user.
struct Record {
  Extension extension;
  pid_t pid = 0;  // 0: never started
};

std::string record_path(std::string_view identifier);
std::string log_path(std::string_view identifier);
std::optional<Record> read_record(std::string_view identifier);
// Replaces the record at once (written aside, then renamed). Returns 0 or an errno value.
int write_record(const Record& record);

// True while the recorded PID is alive and runs the recorded program (PIDs are reused).
bool is_running(const Record& record);
// Starts the program detached: its own session, standard input from /dev/null, standard output
// and error appended to log. Returns 0 and the program's PID, or an errno value.
int start_program(const std::string& program, const std::string& log, pid_t* pid);
// Ends the recorded process if it is running: SIGTERM, then SIGKILL if it is still there after
// a few seconds. Returns once it is gone.
void stop(const Record& record);

}  // namespace kavren::sysext::linux_manager
