// Where extensions and the per-user record live, and how they are read and written.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "kavren/sysext/linux_extensions.h"
#include "key_value_file.h"

#ifndef KAVREN_SYSEXT_EXTENSIONS_FROM_LIBDIR
#error "KAVREN_SYSEXT_EXTENSIONS_FROM_LIBDIR is set by the build"
#endif

namespace kavren::sysext::linux_manager {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale. '/' is not among them, which is
// what keeps a valid identifier a single path component.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A file name inside one folder: no separator, not "." or "..".
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  // A relative or empty HOME is passed over for the user database, and "/" is the last resort, so
  // the result is an absolute path in each case.
  if (home != nullptr && home[0] == '/') return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
    // pw_dir points into buf, so the text has to be copied into the returned string before buf
    // goes away.
    return pw.pw_dir;
  }
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are ignored, as
// the base-folder convention asks), otherwise its default under the home folder.
std::string xdg_folder(const char* variable, const char* default_under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return home_folder() + "/" + default_under_home;
}

std::optional<std::string> optional_value(const KeyValues& values, const char* key) {
  // A missing key and an empty value stay apart here: "bundle_version=" gives an empty string, no
  // such line gives none. value_or_empty drops that difference for keys where both are equally
  // unusable.
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string value_or_empty(const KeyValues& values, const char* key) {
  return optional_value(values, key).value_or(std::string());
}

// The installation's extensions folder, found from the file that holds this code: the library is
// installed in <libdir> (a program using this code directly stands in its place).
std::string installed_extensions_folder() {
  Dl_info info{};
  std::string file = "/proc/self/exe";
  // dladdr names the file that holds this function. For a main program that name may be relative,
  // as it was typed to start it; then /proc/self/exe stands in.
  if (dladdr(reinterpret_cast<void*>(&installed_extensions_folder), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    file = info.dli_fname;
  }
  std::error_code ec;
  // Links must be resolved before the parent is taken: the parent of /proc/self/exe itself would
  // be /proc/self, not the program's folder. If that fails, the unresolved path is used.
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  const std::filesystem::path base = ec ? std::filesystem::path(file) : real;
  return (base.parent_path() / KAVREN_SYSEXT_EXTENSIONS_FROM_LIBDIR).lexically_normal().string();
}

std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

// A whole number of milliseconds from 1 to the maximum.
std::optional<std::chrono::milliseconds> parse_timeout(const std::string& text) {
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character that is no digit, so "10s" is caught by the end check;
  // empty and overflowing texts are caught by ec. 600000 still passes, 600001 does not.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 ||
      ms > kMaxReadyTimeout.count()) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

std::optional<Extension> refuse(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
  return std::nullopt;
}

}  // namespace

bool is_valid_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.front() == '.') return false;
  if (identifier.find("..") != std::string_view::npos) return false;
  for (char c : identifier) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::vector<std::string> extension_roots() {
  // The order is the search order, so a user's own copy wins over the installed one. activate
  // names both entries by index when nothing is found, so there must be at least two.
  return {xdg_folder("XDG_DATA_HOME", ".local/share") + "/kavren/extensions",
          installed_extensions_folder()};
}

std::string state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state") + "/kavren"; }

std::optional<Extension> read_extension_folder(const std::string& folder,
                                               std::string_view identifier,
                                               std::string* problem) {
  const std::string file = folder + "/" + kIdentityFileName;
  std::string unreadable;
  const auto values = read_key_values(file, &unreadable);
  if (!values) return refuse(problem, unreadable);
  const std::string named = value_or_empty(*values, "identifier");
  // A file without an identifier line reads as "" here and is refused the same way for any real
  // identifier.
  if (named != identifier) {
    return refuse(problem, file + " names extension " + in_quotes(named) + ", not " + in_quotes(identifier));
  }
  const std::string executable = value_or_empty(*values, "executable");
  // The name is joined to the folder below, so a separator or ".." here could lead to a program
  // elsewhere. A missing executable line reads as "" and is refused too.
  if (!is_plain_file_name(executable)) {
    return refuse(problem, file + ": executable " + in_quotes(executable) +
                               " is not the name of a file in its folder");
  }

  Extension ext;
  ext.identifier = std::string(identifier);
  ext.bundle_version = optional_value(*values, "bundle_version");
  ext.short_version = optional_value(*values, "short_version");
  ext.program = folder + "/" + executable;
  // A missing line keeps the default, but a bad value refuses the whole extension. read_record is
  // more lenient and falls back to the default.
  if (const auto timeout = optional_value(*values, "ready_timeout_ms")) {
    const auto parsed = parse_timeout(*timeout);
    if (!parsed) {
      return refuse(problem, file + ": ready_timeout_ms " + in_quotes(*timeout) +
                                 " is not a whole number of milliseconds from 1 to " +
                                 std::to_string(kMaxReadyTimeout.count()));
    }
    ext.ready_timeout = *parsed;
  }
  struct stat st{};
  if (stat(ext.program.c_str(), &st) != 0) {
    return refuse(problem, "program " + ext.program + ": " + std::strerror(errno));
  }
  // access alone would accept a folder, since X_OK on a folder means it may be searched.
  if (!S_ISREG(st.st_mode) || access(ext.program.c_str(), X_OK) != 0) {
    return refuse(problem, "program " + ext.program + " is not an executable file");
  }
  return ext;
}

std::optional<Extension> find_extension(std::string_view identifier, std::string* problem) {
  // Checked before the identifier becomes part of a path. *problem is left untouched in this case,
  // so a caller that must tell it apart checks the identifier itself, as submit_request does.
  if (!is_valid_identifier(identifier)) return std::nullopt;
  std::string first_problem;
  for (const std::string& root : extension_roots()) {
    const std::string folder = root + "/" + std::string(identifier);
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0) continue;  // not installed here
    std::string folder_problem;
    if (auto ext = read_extension_folder(folder, identifier, &folder_problem)) return ext;
    // A broken folder does not end the search: a valid extension under a later root is still
    // returned, and then no problem is reported. Otherwise the problem of the earliest root is
    // kept.
    if (first_problem.empty()) first_problem = folder_problem;
  }
  if (problem != nullptr) *problem = first_problem;
  return std::nullopt;
}

std::string unit_name(std::string_view identifier) { return std::string(identifier) + ".service"; }

std::string record_path(std::string_view identifier) {
  // The identifier is joined as it stands; read_record and write_record check it before they call
  // this.
  return state_folder() + "/extensions/" + std::string(identifier) + ".record";
}

std::string log_path(std::string_view identifier) {
  return state_folder() + "/extensions/" + std::string(identifier) + ".log";
}

std::optional<Record> read_record(std::string_view identifier) {
  if (!is_valid_identifier(identifier)) return std::nullopt;
  const auto values = read_key_values(record_path(identifier));
  // Any unreadable or mismatched record counts as no record, so activate then goes ahead without
  // asking the delegate about a replacement.
  if (!values || value_or_empty(*values, "identifier") != identifier) return std::nullopt;
  Record record;
  record.extension.identifier = std::string(identifier);
  record.extension.bundle_version = optional_value(*values, "bundle_version");
  record.extension.short_version = optional_value(*values, "short_version");
  record.extension.program = value_or_empty(*values, "program");
  if (record.extension.program.empty() || record.extension.program[0] != '/') return std::nullopt;
  record.extension.ready_timeout =
      parse_timeout(value_or_empty(*values, "ready_timeout_ms")).value_or(kDefaultReadyTimeout);
  const std::string pid = value_or_empty(*values, "pid");
  char* end = nullptr;
  const long value = std::strtol(pid.c_str(), &end, 10);
  // A number that does not fit a PID is none: cut down, it would name some other process.
  const bool fits = value > 0 && value <= std::numeric_limits<pid_t>::max();
  // Trailing text such as "12x" also gives 0. The record itself stays valid without a PID: its
  // versions can still be reported and its program started again.
  record.pid = (!pid.empty() && *end == '\0' && fits) ? static_cast<pid_t>(value) : 0;
  // Only the extension's own unit: a record never names another unit to start or stop.
  if (value_or_empty(*values, "unit") == unit_name(identifier)) record.unit = unit_name(identifier);
  return record;
}

int write_record(const Record& record) {
  if (!is_valid_identifier(record.extension.identifier)) return EINVAL;
  const std::string path = record_path(record.extension.identifier);
  // Cuts the file name off the path and makes the folder, so a first write works whether or not
  // the folder exists.
  if (int err = make_folders(path.substr(0, path.rfind('/')))) return err;
  KeyValues values{{"identifier", record.extension.identifier},
                   {"program", record.extension.program},
                   {"pid", std::to_string(record.pid)},
                   {"ready_timeout_ms", std::to_string(record.extension.ready_timeout.count())}};
  // Absent versions and an empty unit get no line, so read_record gives them back as absent
  // instead of as empty values.
  if (record.extension.bundle_version) values["bundle_version"] = *record.extension.bundle_version;
  if (record.extension.short_version) values["short_version"] = *record.extension.short_version;
  if (!record.unit.empty()) values["unit"] = record.unit;
  // A line break in a value, even in the program's path, comes back as EINVAL; keep_running then
  // stops the program it has just started. report_properties reads records without taking the
  // StateLock, so it relies on the file being replaced whole.
  return write_key_values(path, values);
}

}  // namespace kavren::sysext::linux_manager
