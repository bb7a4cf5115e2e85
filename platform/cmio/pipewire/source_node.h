// Internal: the node of a source stream, a Video/Source that applications open. It drives its
// own graph cycle: a frame goes out exactly when the extension sends one, and never otherwise.
// Its formats are the stream's, the effective one first; a format a consumer negotiates is that
// consumer's pick. Every consumer linked to it is a client that started the stream.
#pragma once

#include <map>
#include <vector>

#include "format_pods.h"
#include "node.h"
#include "offered_formats.h"

namespace kavren::cmio::pipewire {

class SourceNode final : public Node {
 public:
  SourceNode(ServiceConnection& service, core::Ref<Stream> served, pw_properties* props,
             const OfferedFormats& formats);

  // Offers the formats again; a change makes the server renegotiate with the consumers.
  void offer(const OfferedFormats& formats);
  // Sends one frame (loop lock held); dropped while no consumer has a format of its size.
  void send(media::SampleBuffer* sample);
  void consumer_linked(uint32_t link, Client* client);
  void consumer_unlinked(uint32_t link);

 private:
  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_remove_buffer(void* data, pw_buffer* buffer);
  // The formats to offer: the effective one first, then those of its orientation, the only ones
  // the stream can produce while a picture of that orientation decides.
  static std::vector<VideoSize> offer_order(const OfferedFormats& formats);
  void update_params(const std::vector<VideoSize>& order, const RateRange& rates);

  OfferedFormats formats_;
  std::vector<VideoSize> offered_;
  VideoSize negotiated_{0, 0};
  pw_buffer* spare_ = nullptr;  // dequeued, not sent
  std::map<uint32_t, core::Ref<Client>> consumers_;  // by link id
};

}  // namespace kavren::cmio::pipewire
