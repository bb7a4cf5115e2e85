/*
 * Maps the host's shared region once and keeps it in a process-wide pointer that the other
 * operations test before they touch the memory. open_shm must therefore succeed first; it also
 * records the object's name, device and inode, which remove_shm_of_gone_host later compares with
 * whatever the name then leads to. Single header fields use relaxed stores and loads, while frames
 * go through the counter protocol of the layout header.
 */
#include "shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "kavren/core/clock.h"
#include "output.h"
#include "parent_watch.h"

using namespace kavren;

shm::Region* g_shm = nullptr;

namespace {

// The object behind g_shm: its name and identity, for its removal.
std::string g_shm_name;
dev_t g_shm_device = 0;
ino_t g_shm_inode = 0;

// An object shorter than the region would map, but touching its missing pages later raises
// SIGBUS; refuse it up front like a wrong header.
bool size_is_enough(const struct stat& st, const char* name) {
  if (static_cast<uint64_t>(st.st_size) < shm::kRegionSize) {
    log_line("shared memory %s is too small: %lld bytes, needs %zu\n", name,
             static_cast<long long>(st.st_size), shm::kRegionSize);
    return false;
  }
  return true;
}

}  // namespace

bool open_shm(const char* name) {
  const int fd = shm_open(name, O_RDWR, 0600);
  if (fd < 0) {
    log_line("shm_open(%s) failed: %s\n", name, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    log_line("fstat(%s) failed: %s\n", name, std::strerror(errno));
    close(fd);
    return false;
  }
  if (!size_is_enough(st, name)) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, shm::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved at once because close may overwrite errno before the failure is logged; the mapping
  // itself outlives the descriptor.
  const int mmap_errno = errno;
  close(fd);
  if (p == MAP_FAILED) {
    log_line("mmap failed: %s\n", std::strerror(mmap_errno));
    return false;
  }
  g_shm = static_cast<shm::Region*>(p);
  g_shm_name = name;
  g_shm_device = st.st_dev;
  g_shm_inode = st.st_ino;
  if (shm::load_field(g_shm->header.magic) == shm::kMagic &&
      shm::load_field(g_shm->header.version) == shm::kVersion) {
    return true;
  }
  log_line("shared memory has the wrong header\n");
  return false;
}

void set_state(int32_t code, const char* message) {
  if (g_shm == nullptr) return;
  shm::store_field(g_shm->header.state, code);
  const char* text = message != nullptr ? message : "";
  // At most 255 bytes are copied, so the terminator lands at index 255 at the latest, the last
  // byte of the 256-byte field. A 300-byte message keeps its first 255 bytes.
  const size_t n = strnlen(text, shm::kMessageMaxBytes);
  std::memcpy(g_shm->header.message, text, n);
  g_shm->header.message[n] = '\0';
}

void shm_heartbeat() {
  if (g_shm == nullptr) return;
  shm::store_field(g_shm->header.heartbeat, core::wall_seconds());
}

void shm_set_frames(uint32_t count) {
  if (g_shm == nullptr) return;
  shm::store_field(g_shm->header.frames, count);
}

int32_t shm_fps() { return g_shm != nullptr ? shm::load_field(g_shm->header.fps) : 0; }

bool shm_stop_requested() {
  return g_shm != nullptr &&
         (shm::load_field(g_shm->header.flags) & shm::kFlagStopRequest) != 0;
}

void remove_shm_of_gone_host() {
  // parent_left rather than parent_gone: when the recorded parent was process 1, nothing shows
  // that a host ended after start, so the name stays.
  if (g_shm == nullptr || !parent_left() || shm_stop_requested()) return;
  const int fd = shm_open(g_shm_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return;  // removed already
  struct stat st {};
  // Another host may have created a new object under the same name. The mapped object keeps its
  // inode in use while it is mapped, so an equal device and inode pair cannot belong to a
  // newcomer.
  const bool same = fstat(fd, &st) == 0 && st.st_dev == g_shm_device && st.st_ino == g_shm_inode;
  close(fd);
  if (same && shm_unlink(g_shm_name.c_str()) == 0) {
    log_line("the host is gone: removed shared memory %s\n", g_shm_name.c_str());
  }
}

bool shm_put_frame(const void* pixels, int32_t width, int32_t height, size_t bytes_per_row) {
  return g_shm != nullptr && shm::put_frame(*g_shm, pixels, width, height, bytes_per_row);
}

std::optional<shm::PolledFrame> shm_poll_frame(uint64_t& last) {
  if (g_shm == nullptr) return std::nullopt;
  return shm::poll_frame(*g_shm, last);
}

bool shm_copy_frame(const shm::PolledFrame& frame, void* dst, size_t dst_bytes_per_row) {
  return g_shm != nullptr && shm::copy_frame(*g_shm, frame, dst, dst_bytes_per_row);
}
