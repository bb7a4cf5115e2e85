// A camera device published on PipeWire the way the camera service describes one (a source node
// and a sink node with the device's keys), made by the test itself so that the client side can be
// exercised on its own. The sink takes BGRA of any size and keeps what arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavren::test {

struct ReceivedFrame {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> bytes;  // height rows of stride bytes
};

class PublishedCamera {
 public:
  struct Identity {
    std::string device_uid;
    std::string device_name;
    std::string source_name;
    std::string sink_name;
  };
  // Publishes both nodes (the sink first, so that the list order must come from the index key).
  explicit PublishedCamera(const Identity& identity);
  ~PublishedCamera();  // the nodes leave the registry
  PublishedCamera(const PublishedCamera&) = delete;
  PublishedCamera& operator=(const PublishedCamera&) = delete;

  // Whether both nodes were published.
  bool ok() const;
  // The last frame received on the sink, and how many came.
  ReceivedFrame last_frame() const;
  size_t frame_count() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kavren::test
