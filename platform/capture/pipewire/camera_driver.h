// A camera node behind a capture device: a capture stream linked to the node, at the session's
// format and rate, whose frames are turned into BGRA pixel buffers and handed to the output.
#pragma once

#include <pipewire/stream.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "camera_formats.h"
#include "kavren/capture/session.h"
#include "kavren/media/pixel_buffer.h"

namespace kavren::capture::pipewire {

class MediaServer;

// Error codes of the errors the back end makes.
inline constexpr int32_t kErrorCameraGone = -400;
inline constexpr int32_t kErrorNoFormat = -401;
inline constexpr int32_t kErrorStream = -402;

class CameraDriver final : public DeviceDriver {
 public:
  // offers[i] is how the camera sends the device's format i.
  CameraDriver(MediaServer& server, uint64_t serial, std::vector<FormatOffer> offers);
  ~CameraDriver() override;

  core::Ref<Error> open_input() override;
  bool accepts_session() override { return true; }
  bool accepts_output() override { return true; }
  bool lock_for_configuration() override { return true; }
  void start(Session* session, VideoDataOutput* output, const StreamSettings& settings) override;
  void stop() override;

 private:
  struct Layout {
    PixelKind kind;
    int32_t width;
    int32_t height;
  };
  // The stream's events, on the connection's thread.
  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_process(void* data);
  void deliver(const spa_buffer& buffer);
  void drop(const std::string& why);
  void node_gone();
  void stop_locked();

  MediaServer& server_;
  const uint64_t serial_;
  const std::vector<FormatOffer> offers_;

  // Between start() and stop(), touched under the connection's lock; frames are taken on the
  // stream's thread, which reads the session's fields only while the stream exists.
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  uint64_t watch_ = 0;
  Session* session_ = nullptr;  // the session stops us before it goes
  Device* device_ = nullptr;    // kept alive by the session's input
  core::Ref<VideoDataOutput> output_;
  bool reported_ = false;  // the loss or the failure has been posted

  // The negotiated format, set on the connection's thread and read on the stream's.
  std::mutex format_mutex_;
  std::optional<Layout> layout_;
  core::Ref<media::PixelBufferPool> pool_;
  core::Ref<media::FormatDescription> description_;  // of the pool's images, made for the first frame
  // The stream's thread only.
  std::vector<uint8_t> scratch_;  // the converter's, kept from frame to frame
  uint64_t dropped_ = 0;
};

}  // namespace kavren::capture::pipewire
