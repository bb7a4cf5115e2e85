// The Linux back end of submit_request: activation installs the extension for the user, starts its
// program and answers once the program says it is ready (or has failed); a properties request
// reports the recorded entry, enabled while its program runs. Requests are handled one at a time
// on the manager's own queue, and across processes under a lock file in the state folder.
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

namespace kavren::sysext {

namespace lm = linux_manager;

namespace {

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

// The delegate decides whether the installed extension is replaced; without one it is.
ReplacementAction ask_replacement(Request* request, const lm::Record& installed,
                                  const lm::Extension& replacement) {
  ReplacementAction action = ReplacementAction::kReplace;
  deliver(request, Delivery::kWait, [&](RequestDelegate& d) {
    action = d.action_for_replacing(request, properties_of(installed.extension, lm::is_running(installed)),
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

// Starts the recorded program unless it already runs, waits until it is ready and records its
// PID. Returns why it is not active, or none; a program that failed no longer runs, and the
// record is left as it was.
std::optional<std::string> keep_running(lm::Record& record) {
  if (lm::is_running(record)) return std::nullopt;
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

void activate(Request* request) {
  const std::string& id = request->identifier();
  if (!lm::is_valid_identifier(id)) return fail_invalid(request);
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
    if (ask_replacement(request, *installed, *found) == ReplacementAction::kCancel) {
      // The installed extension stays, and stays active.
      if (const auto why = keep_running(*installed)) return fail(request, kErrorUnknown, *why);
      return fail(request, kErrorRequestCanceled,
                  "request cancelled: the installed extension " + quoted(id) + " was kept");
    }
    lm::stop(*installed);
  }
  lm::Record record{*found, 0};
  if (const auto why = keep_running(record)) return fail(request, kErrorUnknown, *why);
  deliver(request, Delivery::kPost,
          [request](RequestDelegate& d) { d.did_finish(request, kResultCompleted); });
}

void report_properties(Request* request) {
  if (!lm::is_valid_identifier(request->identifier())) return fail_invalid(request);
  std::vector<ExtensionProperties> entries;
  if (const auto record = lm::read_record(request->identifier())) {
    entries.push_back(properties_of(record->extension, lm::is_running(*record)));
  }
  deliver(request, Delivery::kPost, [request, entries = std::move(entries)](RequestDelegate& d) {
    d.found_properties(request, entries);
  });
}

}  // namespace

void submit_request(Request* request) {
  if (request == nullptr) return;
  manager_queue()->async([r = core::Ref<Request>::retain(request)] {
    if (r->kind() == RequestKind::kActivation) {
      activate(r.get());
    } else {
      report_properties(r.get());
    }
  });
}

}  // namespace kavren::sysext
