// The Linux system-extension manager's view of the disk and of running extensions.
//
// An extension is an installed program in a folder named by its bundle identifier, looked up
// first under $XDG_DATA_HOME/kavren/extensions/<id>/ (default ~/.local/share) and then in the
// installation this code belongs to (<libexecdir>/kavren/extensions/<id>/, found relative to the
// library or program holding this code, so an installation may be moved as a whole). The folder
// holds the program and an identity file, extension.info, of key=value lines:
//   identifier=<bundle identifier, equal to the folder's name>
//   bundle_version=<version>
//   short_version=<short version>
//   executable=<file name of the program inside the folder>
//   ready_timeout_ms=<how long the program may take to say it is ready; optional, 10000>
// A started program says it is ready the way service managers expect it to: a datagram "READY=1"
// to the Unix socket named by $NOTIFY_SOCKET. An activated extension is recorded for the user in
// $XDG_STATE_HOME/kavren/extensions/<id>.record (default ~/.local/state) once it is ready, with
// its versions, its program, its PID and its unit; started detached, its standard output and error
// go to <id>.log beside the record.
// When the user's service manager (systemd) answers on the user's bus and knows a unit
// <id>.service that runs the extension's program, the extension runs as that unit instead: the
// manager starts it, waits for the start job, enables it (so it comes back at every login) and
// reads whether it runs from the unit's state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/core/object.h"

namespace kavren::sysext::linux_manager {

inline constexpr char kIdentityFileName[] = "extension.info";
inline constexpr std::chrono::milliseconds kDefaultReadyTimeout{10000};
inline constexpr std::chrono::milliseconds kMaxReadyTimeout{600000};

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
  std::chrono::milliseconds ready_timeout = kDefaultReadyTimeout;
};

// The first valid extension with this identifier under the roots; none when there is none (or the
// identifier is not valid). Then *problem (when given) says what is wrong with the first folder
// that exists, or stays empty when no root has one.
std::optional<Extension> find_extension(std::string_view identifier, std::string* problem = nullptr);
// Reads the identity file of one folder; none when it is missing, unreadable, malformed, names
// another identifier or its program is not an executable file in the folder (*problem says which).
std::optional<Extension> read_extension_folder(const std::string& folder,
                                               std::string_view identifier,
                                               std::string* problem = nullptr);

// What the manager recorded when it activated an extension for the user: the program that said
// it is ready, under that PID, and the user unit it runs as when the user's service manager
// started it.
struct Record {
  Extension extension;
  pid_t pid = 0;     // 0: none
  std::string unit;  // empty: started detached
};

// The extension's user unit: <id>.service.
std::string unit_name(std::string_view identifier);
std::string record_path(std::string_view identifier);
std::string log_path(std::string_view identifier);
std::optional<Record> read_record(std::string_view identifier);
// Replaces the record at once (written aside, then renamed). Returns 0 or an errno value.
int write_record(const Record& record);

// True while the recorded PID is alive and runs the recorded program (PIDs are reused).
bool is_running(const Record& record);

// How a start ended. Unless it is ready, the program no longer runs.
struct Started {
  pid_t pid = 0;          // the program, once it said it is ready
  int err = 0;            // an errno value: it could not be started (or not be waited for)
  int status = 0;         // its wait status, when it ended (or was ended) before it was ready
  bool timed_out = false; // it was not ready in time and was stopped
  bool ready() const { return pid > 0; }
};
// Starts the program detached (its own session, standard input from /dev/null, standard output
// and error appended to log, NOTIFY_SOCKET naming a socket of this call) and waits until it says
// it is ready. If it ends first, or ready_timeout passes (then it is stopped: SIGTERM, then
// SIGKILL), or the calling process dies meanwhile (stopped as well), it is not left running.
Started start_program(const std::string& program, const std::string& log,
                      std::chrono::milliseconds ready_timeout);
// Ends the recorded process if it is running: SIGTERM, then SIGKILL if it is still there after
// a few seconds. Returns once it is gone.
void stop(const Record& record);

}  // namespace kavren::sysext::linux_manager
