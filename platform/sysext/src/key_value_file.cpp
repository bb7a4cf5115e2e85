/*
 * Loads a small text file into a sorted map and saves one back, handing errors to the caller as a
 * text or an errno value. Reading takes the file into memory before splitting it into lines, and a
 * refused file yields no partial map. Writing needs the folder to exist already, which is what
 * make_folders is for.
 */
#include "key_value_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace kavren::sysext::linux_manager {

namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<KeyValues> read_key_values(const std::string& path, std::string* problem) {
  auto refuse = [&](const std::string& why) -> std::optional<KeyValues> {
    if (problem != nullptr) *problem = path + ": " + why;
    return std::nullopt;
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  // One byte more than the limit tells a full file from an oversized one: 65536 bytes pass, while
  // a 65537th fills the buffer and is refused.
  std::string text(kMaxFileBytes + 1, '\0');
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (err != 0) return refuse(std::strerror(err));
  if (done > kMaxFileBytes) return refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  text.resize(done);

  KeyValues values;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      return refuse("line " + std::to_string(number) + " is not key=value");
    }
    // The first '=' splits the line, so "a=b=c" gives key a and value "b=c". Spaces are kept, and
    // a repeated key takes its last value.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

int write_key_values(const std::string& path, const KeyValues& values) {
  std::string text;
  for (const auto& [key, value] : values) {
    if (key.empty() || key.find('=') != std::string::npos || has_line_break(key) ||
        has_line_break(value)) {
      return EINVAL;
    }
    text += key + "=" + value + "\n";
  }
  const std::string aside = path + ".new." + std::to_string(getpid());
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, text);
  // close can report a late write error, so it is checked before the rename puts the new file over
  // the old one.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(aside.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(aside.c_str());
  return err;
}

int make_folders(const std::string& path) {
  // Starting at index 1 skips the leading slash: "/a/b" makes "/a", then, with no slash left,
  // "/a/b" itself.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  // EEXIST also comes from a plain file of that name, hence this last check.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace kavren::sysext::linux_manager
