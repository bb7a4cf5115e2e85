// The seal and size check of a feeder's memory file.
#include "memfd_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kavren::cmio::pipewire {

// Answers with the first reason that rules the range out, tested in this order: a descriptor that
// cannot be examined, one that takes no seals, one without the shrink seal, and a file too short
// for the range.
std::string check_feeder_memfd(int fd, uint64_t offset, uint64_t length) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::string("its memory file cannot be examined: ") + std::strerror(errno);
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) return "its memory is not a file that can be sealed";
  if ((seals & F_SEAL_SHRINK) == 0) return "its memory file is not sealed against shrinking";
  uint64_t end = 0;
  // The sum is checked because a wrapped one would look small and pass. Offset 4096 with length
  // 8192 needs a file of at least 12288 bytes.
  if (__builtin_add_overflow(offset, length, &end) || st.st_size < 0 || uint64_t(st.st_size) < end) {
    return "its memory file holds " + std::to_string(st.st_size) + " bytes, the buffer claims " +
           std::to_string(length) + " from byte " + std::to_string(offset);
  }
  return "";
}

}  // namespace kavren::cmio::pipewire
