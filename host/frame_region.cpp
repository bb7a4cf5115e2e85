/*
 * Creates or opens POSIX shared memory objects, maps them, and passes frames, status and the stop
 * request through the mapping. The three factories open a descriptor, map the region, and hand it
 * to the private constructor; from then on the object owns the mapping and its destructor releases
 * it. The name lives separately: destroying the object leaves it in place until remove() is
 * called. Frame transfer itself is left to the shm functions.
 */
#include "frame_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavren::host {

namespace {

// Reads errno, so call it straight after the failing call, before a close or unlink can change it.
std::string system_error(const char* what, const std::string& name) {
  return std::string(what) + "(" + name + "): " + std::strerror(errno);
}

// MAP_SHARED makes writes visible to the other process. The descriptor stays open here; callers
// close it.
shm::Region* map_region(int fd, const std::string& name, std::string& error) {
  void* p = mmap(nullptr, shm::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = system_error("mmap", name);
    return nullptr;
  }
  return static_cast<shm::Region*>(p);
}

// Sizes and maps a new object and writes its header; null (the name removed again) on failure.
shm::Region* initialise(int fd, const std::string& name, int32_t fps, std::string& error) {
  shm::Region* region = nullptr;
  if (ftruncate(fd, static_cast<off_t>(shm::kRegionSize)) != 0) {
    error = system_error("ftruncate", name);
  } else {
    region = map_region(fd, name, error);
  }
  // Closed on success and failure alike; an established mapping does not need its descriptor.
  close(fd);
  if (region == nullptr) {
    // Without this, a later create() under the same name would fail because the half-made object
    // still exists.
    shm_unlink(name.c_str());
    return nullptr;
  }
  shm::Header& h = region->header;  // a new object reads as zeros: only set what is not zero
  shm::store_field(h.magic, shm::kMagic);
  shm::store_field(h.version, shm::kVersion);
  shm::store_field(h.flags, 0u);
  shm::store_field(h.fps, fps);
  return region;
}

// O_EXCL makes an existing name an error instead of reusing its object; create_fresh() relies on
// that to detect a collision.
int open_new(const std::string& name) { return shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600); }

// 16 hexadecimal digits from the system's random source; "" when it gives none.
std::string random_digits() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return "";
  // Sixteen digits plus the final NUL; zero padding keeps the length fixed, so 255 becomes
  // "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

constexpr int kNameDraws = 8;

}  // namespace

// Takes over the mapping, which must not be null because the frame counter is read from it here.
FrameRegion::FrameRegion(std::string name, shm::Region* region)
    : name_(std::move(name)), region_(region), last_seq_(shm::load_seq(*region)) {}

FrameRegion::~FrameRegion() { munmap(region_, shm::kRegionSize); }

std::unique_ptr<FrameRegion> FrameRegion::create(const std::string& name, int32_t fps,
                                                 std::string& error) {
  const int fd = open_new(name);
  if (fd < 0) {
    error = system_error("shm_open", name);
    return nullptr;
  }
  shm::Region* region = initialise(fd, name, fps, error);
  // Plain `new` because the constructor is private and std::make_unique could not reach it.
  return region != nullptr ? std::unique_ptr<FrameRegion>(new FrameRegion(name, region)) : nullptr;
}

std::unique_ptr<FrameRegion> FrameRegion::create_fresh(const std::string& prefix, int32_t fps,
                                                       std::string& error) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    const std::string digits = random_digits();
    if (digits.empty()) {
      error = system_error("getrandom", prefix);
      return nullptr;
    }
    const std::string name = prefix + "-" + digits;
    const int fd = open_new(name);
    if (fd >= 0) {
      shm::Region* region = initialise(fd, name, fps, error);
      return region != nullptr ? std::unique_ptr<FrameRegion>(new FrameRegion(name, region)) : nullptr;
    }
    // Only a taken name is worth another draw; other errors would most likely repeat, so they are
    // reported at once.
    if (errno != EEXIST) {
      error = system_error("shm_open", name);
      return nullptr;
    }
  }
  error = "shm_open(" + prefix + "-...): every name drawn exists already";
  return nullptr;
}

std::unique_ptr<FrameRegion> FrameRegion::attach(const std::string& name, std::string& error) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    error = system_error("shm_open", name);
    return nullptr;
  }
  struct stat st {};
  shm::Region* region = nullptr;
  // The size is checked before mapping because mmap accepts a length beyond the object's end, and
  // touching pages past it would then raise SIGBUS.
  if (fstat(fd, &st) != 0) {
    error = system_error("fstat", name);
  } else if (static_cast<uint64_t>(st.st_size) < shm::kRegionSize) {
    error = name + " is too small: " + std::to_string(st.st_size) + " bytes, needs " +
            std::to_string(shm::kRegionSize);
  } else {
    region = map_region(fd, name, error);
  }
  close(fd);
  if (region == nullptr) return nullptr;
  return std::unique_ptr<FrameRegion>(new FrameRegion(name, region));
}

bool FrameRegion::publish(const void* pixels, int32_t width, int32_t height,
                          size_t bytes_per_row) {
  return shm::put_frame(*region_, pixels, width, height, bytes_per_row);
}

// The read position belongs to this object, so two objects on one region each follow the frames on
// their own.
std::optional<shm::PolledFrame> FrameRegion::poll() { return shm::poll_frame(*region_, last_seq_); }

bool FrameRegion::copy(const shm::PolledFrame& frame, void* dst, size_t dst_bytes_per_row) {
  return shm::copy_frame(*region_, frame, dst, dst_bytes_per_row);
}

// An atomic OR sets the stop bit and keeps the other flags even if another process changes them at
// the same moment. Relaxed order is enough because the bit announces no other data.
void FrameRegion::request_stop() {
  std::atomic_ref<uint32_t>(region_->header.flags).fetch_or(shm::kFlagStopRequest,
                                                            std::memory_order_relaxed);
}

void FrameRegion::set_fps(int32_t fps) { shm::store_field(region_->header.fps, fps); }

ToolStatus FrameRegion::status() {
  shm::Header& h = region_->header;
  char message[shm::kMessageMaxBytes + 1];
  std::memcpy(message, h.message, sizeof message);
  message[shm::kMessageMaxBytes] = '\0';  // the tool always writes a NUL; never trust it blindly
  // The fields are loaded one after another, so the message, state and frame count can come from
  // slightly different moments.
  return ToolStatus{shm::load_field(h.state), message, shm::load_field(h.heartbeat),
                    shm::load_field(h.frames)};
}

// False as well when the name is already gone, as on a second call.
bool FrameRegion::remove() { return shm_unlink(name_.c_str()) == 0; }

}  // namespace kavren::host
