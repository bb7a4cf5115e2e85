/*
 * Lists the process's fd folder in /proc to count descriptors, and takes resident memory from the
 * VmRSS line of its status file, giving -1 when that line is absent.
 */
#include "process_usage.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "child_process.h"

namespace kavren::test {

int open_descriptors(pid_t pid, const std::string& target_part) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int n = 0;
  for (const auto& fd : fds) {
    if (target_part.empty()) {
      ++n;
      continue;
    }
    char target[PATH_MAX];
    // readlink adds no terminating NUL, so the text is cut at the returned length; a descriptor
    // closed meanwhile gives -1 and is skipped.
    const ssize_t length = readlink(fd.path().c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, size_t(length)).find(target_part) != std::string::npos) ++n;
  }
  return n;
}

long resident_kib(pid_t pid) {
  const std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  long kib = -1;
  if (at != std::string::npos) std::sscanf(status.c_str() + at, "VmRSS: %ld", &kib);
  return kib;
}

}  // namespace kavren::test
