// What a host application needs to serve kavren_cam's shared frame memory: create and size a
// region, write its header, publish frames (feed) or read them (capture), ask the tool to stop,
// read the tool's status, and remove the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shm_layout.h"

namespace kavren::host {

// The tool's live status as it stands in the header.
struct ToolStatus {
  int32_t state;
  std::string message;
  double heartbeat;  // wall-clock seconds since 1970 of the tool's last sign of life
  uint32_t frames;
};

class FrameRegion {
 public:
  // Creates a new object under `name` (it must not exist yet), readable and writable by this
  // user only, sized for the whole region, with the header written: magic, version, flags
  // cleared, `fps` set. On failure returns null and puts the reason into `error`.
  static std::unique_ptr<FrameRegion> create(const std::string& name, int32_t fps,
                                             std::string& error);

  // The same under a name of its own: `prefix` (a leading slash, no other), a dash and 16 random
  // hexadecimal digits, drawn again while the name exists. A host started again, or a second
  // host beside the first, never meets an object another one left or holds.
  static std::unique_ptr<FrameRegion> create_fresh(const std::string& prefix, int32_t fps,
                                                   std::string& error);

  // Maps an existing region without touching its header (a second reader or writer).
  static std::unique_ptr<FrameRegion> attach(const std::string& name, std::string& error);

  ~FrameRegion();  // unmaps; the object stays until remove()
  FrameRegion(const FrameRegion&) = delete;
  FrameRegion& operator=(const FrameRegion&) = delete;

  const std::string& name() const { return name_; }
  shm::Region& region() { return *region_; }

  // Writer (feed): publishes one BGRA frame; false for a null base or a size that does not fit.
  bool publish(const void* pixels, int32_t width, int32_t height, size_t bytes_per_row);

  // Reader (capture): the frame behind a new counter value, then its copy (true when intact).
  // The reader starts at the counter value the region held when this object was made.
  std::optional<shm::PolledFrame> poll();
  bool copy(const shm::PolledFrame& frame, void* dst, size_t dst_bytes_per_row);

  void request_stop();
  void set_fps(int32_t fps);
  ToolStatus status();

  // Removes the name; the mapping stays valid until this object is destroyed.
  bool remove();

 private:
  FrameRegion(std::string name, shm::Region* region);

  std::string name_;
  shm::Region* region_;
  uint64_t last_seq_;
};

}  // namespace kavren::host
