// The Linux back end of submit_request: activation installs the extension for the user and starts
// its program; a properties request reports the recorded entry. Requests are handled one at a time
// on the manager's own queue, and across processes under a lock file in the state folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

// Starts the recorded program unless it already runs, and records its new PID. Returns 0 or errno.
int keep_running(lm::Record& record) {
  if (lm::is_running(record)) return 0;
  if (int err = lm::start_program(record.extension.program, lm::log_path(record.extension.identifier),
                                  &record.pid)) {
    return err;
  }
  const int err = lm::write_record(record);
  if (err != 0) lm::stop(record);
  return err;
}

void activate(Request* request) {
  const std::string& id = request->identifier();
  if (!lm::is_valid_identifier(id)) return fail_invalid(request);
  const auto found = lm::find_extension(id);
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
      if (int err = keep_running(*installed)) {
        return fail_system(request, "cannot start extension " + quoted(id), err);
      }
      return fail(request, kErrorRequestCanceled,
                  "request cancelled: the installed extension " + quoted(id) + " was kept");
    }
    lm::stop(*installed);
  }
  lm::Record record{*found, 0};
  if (int err = keep_running(record)) {
    return fail_system(request, "cannot start extension " + quoted(id), err);
  }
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
