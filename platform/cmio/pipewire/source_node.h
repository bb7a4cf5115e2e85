// Internal: the node of a source stream, a Video/Source that applications open. It drives its
// own graph cycle: a frame goes out exactly when the extension sends one, and never otherwise.
// Its formats are the stream's, the effective one first; a format a consumer negotiates is that
// consumer's pick. Every consumer linked to it is a client that started the stream. A pool of the
// stream lends its buffers: a frame made in one leaves as it is, any other is copied into one.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "format_pods.h"
#include "kavren/media/pixel_buffer.h"
#include "link_buffer_loans.h"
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
  // A free buffer for a frame of the negotiated size (loop lock held).
  media::PixelBufferLender::Loan lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out);
  void consumer_linked(uint32_t link, Client* client);
  void consumer_unlinked(uint32_t link);

 private:
  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* data, pw_buffer* buffer);
  static void on_remove_buffer(void* data, pw_buffer* buffer);
  // A buffer let go of unsent, or else one the consumers gave back; none while all are out.
  pw_buffer* next_free();
  void queue(pw_buffer* buffer, uint32_t width, uint32_t height);
  // The formats to offer: the effective one first, then those of its orientation, the only ones
  // the stream can produce while a picture of that orientation decides.
  static std::vector<VideoSize> offer_order(const OfferedFormats& formats);
  void update_params(const std::vector<VideoSize>& order, const RateRange& rates);

  OfferedFormats formats_;
  std::vector<VideoSize> offered_;
  // Shared with the round trips of its offers, which may come back after the node went.
  std::shared_ptr<OfferHeads> heads_ = std::make_shared<OfferHeads>();
  VideoSize negotiated_{0, 0};
  std::vector<pw_buffer*> free_;  // dequeued, not sent
  LinkBufferLoans loans_{nullptr};
  std::map<uint32_t, core::Ref<Client>> consumers_;  // by link id
};

}  // namespace kavren::cmio::pipewire
