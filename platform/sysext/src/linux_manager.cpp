// The Linux back end of submit_request: activation installs the extension for the user, starts its
// program and answers once the program says it is ready (or has failed); a properties request
// reports the recorded entry, enabled while its program runs. The program runs as its user unit
// when the user's service manager has one for it, and detached otherwise. Requests are handled one
// at a time on the manager's own queue, and across processes under a lock file in the state folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "key_value_file.h"
#include "kavren/sysext/linux_extensions.h"
#include "kavren/sysext/request.h"
#include "service_manager.h"

namespace kavren::sysext {

namespace lm = linux_manager;

namespace {

// A unit's start job ends at the unit's own start time-out; this much more is allowed for the
// service manager to stop the program and say so.
constexpr std::chrono::seconds kJobSlack{10};
constexpr std::chrono::seconds kStopJobTimeout{15};

dispatch::Queue* manager_queue() {
  // Never destroyed: requests may still be handled while the process exits.
  static dispatch::Queue* const queue = dispatch::Queue::make_serial("sysext manager").detach();
  return queue;
}

// Holds an exclusive lock on the state folder's lock file while it lives.
class StateLock {
 public:
  StateLock() {
    const std::string folder = lm::state_folder() + "/extensions";
    err_ = lm::make_folders(folder);
    if (err_ != 0) return;
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) close(fd_);  // also releases the lock
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

void fail(Request* request, int64_t code, std::string description) {
  deliver(request, Delivery::kPost,
          [request, error = Error{code, std::move(description)}](RequestDelegate& d) {
            d.did_fail(request, error);
          });
}

std::string quoted(std::string_view identifier) {
  std::string out(1, '"');
  out.append(identifier);
  out.push_back('"');
  return out;
}

// The answer for an identifier that may not name a folder or a program: it is never looked up.
void fail_invalid(Request* request) {
  fail(request, kErrorExtensionNotFound,
       "invalid extension identifier " + quoted(request->identifier()) +
           ": only letters, digits, '-', '_' and '.' are allowed, and it may not start with '.' "
           "or hold \"..\"");
}

void fail_system(Request* request, const std::string& what, int err) {
  fail(request, kErrorUnknown, what + ": " + std::strerror(err));
}

ExtensionProperties properties_of(const lm::Extension& ext, bool enabled) {
  return ExtensionProperties{ext.bundle_version, ext.short_version, enabled, false, false};
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The unit that runs this extension: <id>.service when the service manager has a unit file for it
// whose program is the extension's; otherwise none, and the program is started detached.
std::string unit_for(lm::ServiceManager* sm, const lm::Extension& ext) {
  if (sm == nullptr) return {};
  const std::string unit = lm::unit_name(ext.identifier);
  const auto state = sm->state(unit);
  if (!state || state->load_state != "loaded" || !same_file(state->program, ext.program)) {
    return {};
  }
  return unit;
}

// Whether the recorded extension runs: its unit's state when it runs as a unit and the service
// manager answers, else its recorded process.
bool is_running(const lm::Record& record, lm::ServiceManager* sm) {
  if (record.unit.empty() || sm == nullptr) return lm::is_running(record);
  const auto state = sm->state(record.unit);
  return state && state->running();
}

void stop(const lm::Record& record, lm::ServiceManager* sm) {
  if (record.unit.empty() || sm == nullptr) return lm::stop(record);
  std::string ignored;
  sm->stop(record.unit, kStopJobTimeout, &ignored);
}

// The delegate decides whether the installed extension is replaced; without one it is.
ReplacementAction ask_replacement(Request* request, const lm::Record& installed,
                                  const lm::Extension& replacement, lm::ServiceManager* sm) {
  ReplacementAction action = ReplacementAction::kReplace;
  const bool running = is_running(installed, sm);
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) {
    action = d.action_for_replacing(request, properties_of(installed.extension, running),
                                    properties_of(replacement, false));
  });
  return action;
}

std::string duration_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                : std::to_string(ms.count()) + " ms";
}

// Why a started program is not active, from how its start ended.
std::string not_ready_text(const lm::Extension& ext, const lm::Started& started) {
  const std::string who = "extension " + quoted(ext.identifier);
  const int status = started.status;
  std::string ended;
  if (WIFEXITED(status)) {
    ended = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    ended = "was ended by signal " + std::to_string(WTERMSIG(status)) +
            (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  if (started.timed_out) {
    return who + " was not ready within " + duration_text(ext.ready_timeout) + " and was stopped (it " +
           ended + ")";
  }
  return who + " " + ended + " before it was ready";
}

off_t file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The last line written to the log from offset `from` on (looking at its last few KiB only).
std::string last_line_since(const std::string& log, off_t from) {
  constexpr off_t kTail = 4096;
  const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const off_t start = std::max(from, file_size(log) - kTail);
  std::string text(static_cast<size_t>(kTail), '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), start);
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // npos + 1 == 0: the whole text is one line
}

// A wait status from how the service manager says a main process ended.
int wait_status(const lm::UnitState& state) {
  if (state.exec_main_code == CLD_EXITED) return W_EXITCODE(state.exec_main_status & 0xff, 0);
  const int signal = state.exec_main_status & 0x7f;
  return state.exec_main_code == CLD_DUMPED ? signal | WCOREFLAG : signal;
}

// Why a unit's start did not leave its program running.
std::string unit_failure_text(const lm::Record& record, const std::optional<std::string>& job,
                              const std::optional<lm::UnitState>& state, const std::string& error) {
  const std::string& id = record.extension.identifier;
  std::string why;
  if (!job) {
    why = "cannot start extension " + quoted(id) + " through the service manager: " + error;
  } else if (state && (state->exec_main_code == CLD_EXITED || state->exec_main_code == CLD_KILLED ||
                       state->exec_main_code == CLD_DUMPED) && !state->running()) {
    lm::Started ended;
    ended.status = wait_status(*state);
    ended.timed_out = state->result == "timeout";
    why = not_ready_text(record.extension, ended);
  } else {
    why = "extension " + quoted(id) + " did not start: its start job ended with \"" + *job + "\"" +
          (state ? " and the unit is " + state->active_state + " (" + state->sub_state + ")" : "");
  }
  return why + "; its output is in the user's journal: journalctl --user -u " + record.unit;
}

// Starts the extension's unit, waits for its start job and enables it, so the extension comes
// back at every login. A unit that failed is stopped: the service manager does not try it again
// behind the host's back.
std::optional<std::string> start_unit(lm::Record& record, lm::ServiceManager& sm) {
  std::string error;
  const auto job = sm.start(record.unit, record.extension.ready_timeout + kJobSlack, &error);
  const auto state = sm.state(record.unit);
  std::optional<std::string> why;
  if (job == "done" && state && state->running()) {
    record.pid = state->main_pid;
    if (!sm.enable(record.unit, &error)) {
      why = "cannot enable extension " + quoted(record.extension.identifier) + ": " + error;
    } else if (const int err = lm::write_record(record)) {
      why = "cannot record extension " + quoted(record.extension.identifier) + ": " + std::strerror(err);
    }
  } else {
    why = unit_failure_text(record, job, state, error);
  }
  if (why) sm.stop(record.unit, kStopJobTimeout, &error);
  return why;
}

// Starts the recorded program unless it already runs, waits until it is ready and records its
// PID. Returns why it is not active, or none; a program that failed no longer runs, and the
// record is left as it was. The way is chosen at each start: the extension's unit while the
// service manager has one for it, else the program detached.
std::optional<std::string> keep_running(lm::Record& record, lm::ServiceManager* sm) {
  if (is_running(record, sm)) return std::nullopt;
  record.unit = unit_for(sm, record.extension);
  if (!record.unit.empty()) return start_unit(record, *sm);
  const std::string& id = record.extension.identifier;
  const std::string log = lm::log_path(id);
  const off_t logged = file_size(log);
  const lm::Started started =
      lm::start_program(record.extension.program, log, record.extension.ready_timeout);
  if (started.err != 0) {
    return "cannot start extension " + quoted(id) + ": " + std::strerror(started.err);
  }
  if (!started.ready()) {
    const std::string line = last_line_since(log, logged);
    return not_ready_text(record.extension, started) +
           (line.empty() ? "; it logged nothing" : "; its last line: " + line);
  }
  record.pid = started.pid;
  if (const int err = lm::write_record(record)) {
    lm::stop(record);
    return "cannot record extension " + quoted(id) + ": " + std::strerror(err);
  }
  return std::nullopt;
}

void activate(Request* request, lm::ServiceManager* sm) {
  const std::string& id = request->identifier();
  std::string problem;
  const auto found = lm::find_extension(id, &problem);
  if (!found && !problem.empty()) {
    return fail(request, kErrorExtensionNotFound, "extension " + quoted(id) + ": " + problem);
  }
  if (!found) {
    const auto roots = lm::extension_roots();
    return fail(request, kErrorExtensionNotFound,
                "extension " + quoted(id) + " not found in " + roots[0] + " or " + roots[1]);
  }
  StateLock lock;
  if (lock.error() != 0) return fail_system(request, "cannot use " + lm::state_folder(), lock.error());

  if (auto installed = lm::read_record(id)) {
    if (ask_replacement(request, *installed, *found, sm) == ReplacementAction::kCancel) {
      // The installed extension stays, and stays active.
      if (const auto why = keep_running(*installed, sm)) return fail(request, kErrorUnknown, *why);
      return fail(request, kErrorRequestCanceled,
                  "request cancelled: the installed extension " + quoted(id) + " was kept");
    }
    stop(*installed, sm);
  }
  lm::Record record{*found, 0, ""};
  if (const auto why = keep_running(record, sm)) return fail(request, kErrorUnknown, *why);
  deliver(request, Delivery::kPost,
          [request](RequestDelegate& d) { d.did_finish(request, kResultCompleted); });
}

void report_properties(Request* request, lm::ServiceManager* sm) {
  std::vector<ExtensionProperties> entries;
  if (const auto record = lm::read_record(request->identifier())) {
    entries.push_back(properties_of(record->extension, is_running(*record, sm)));
  }
  deliver(request, Delivery::kPost, [request, entries = std::move(entries)](RequestDelegate& d) {
    d.found_properties(request, entries);
  });
}

}  // namespace

void submit_request(Request* request) {
  if (request == nullptr) return;
  manager_queue()->async([r = core::Ref<Request>::retain(request)] {
    if (!lm::is_valid_identifier(r->identifier())) return fail_invalid(r.get());
    // Reached anew for each request: the user's service manager may come and go.
    const auto sm = lm::ServiceManager::connect();
    if (r->kind() == RequestKind::kActivation) {
      activate(r.get(), sm.get());
    } else {
      report_properties(r.get(), sm.get());
    }
  });
}

}  // namespace kavren::sysext
