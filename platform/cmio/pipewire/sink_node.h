// Internal: the node of a sink stream, a Video/Sink that the camera tool feeds. Its feeders are
// decided on per link (feeder_verdicts.*); a refused feeder's link is removed. Buffers are taken
// only from an accepted feeder and handed on without a copy: the picture is the feeder's memory,
// mapped here (buffer_mapping.*), where its geometry is checked (picture_geometry.*) before a byte
// is read, and the buffer goes back to the feeder when the extension lets go of the picture. The
// extension's requests are matched with those pictures (consume_requests.*). When the link that
// brought the buffers goes while another stays, the links negotiate afresh (renegotiation.*).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "buffer_mapping.h"
#include "consume_requests.h"
#include "feeder_verdicts.h"
#include "format_pods.h"
#include "node.h"
#include "renegotiation.h"

namespace kavren::cmio::pipewire {

class SinkNode final : public Node {
 public:
  SinkNode(ServiceConnection& service, core::Ref<Stream> served, pw_properties* props);
  // Held requests are answered with nothing; buffers the extension still holds stay valid and are
  // not handed back.
  ~SinkNode() override;

  // Every link into the node as it is made or goes, whatever its state.
  void link_made(uint32_t link) { buffer_links_.made(link); }
  void link_gone(uint32_t link);
  // A link from the node `from` works, and `client` feeds through it (also when a format change
  // brought another client for the same link, after feeder_unlinked).
  void feeder_linked(uint32_t link, uint32_t from, Client* client);
  void feeder_unlinked(uint32_t link);
  // A node of the server went: a later node with its id is another node.
  void node_gone(uint32_t node) { feeders_.node_gone(node); }
  // The extension's next-buffer request for a client (loop lock held).
  void consume(Client* client, ConsumeCompletion completion);

 private:
  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* data, pw_buffer* buffer);
  static void on_remove_buffer(void* data, pw_buffer* buffer);
  static void on_process(void* data);

  // Suspends the node and its feeders so that every link negotiates again; no buffer of now is
  // handed back. The node starts again once the server has done it.
  void renegotiate();
  void decided(uint32_t link, Status status);
  // On the loop thread: a buffer the extension let go of goes back to the feeder, if it is still a
  // buffer of the stream.
  void give_back(const std::shared_ptr<MappedBuffer>& buffer);
  // Every buffer of the stream is about to go (a new format, or the feeder left): none is handed
  // back any more.
  void forget_buffers();
  void take(pw_buffer* b, Client* feeder);
  void refuse_buffer(pw_buffer* b, const std::string& reason);

  VideoSize size_{0, 0};
  std::shared_ptr<SinkNode*> life_;  // expires with the node: late releases then do nothing
  std::map<pw_buffer*, std::shared_ptr<MappedBuffer>> buffers_;
  BufferLinks buffer_links_;
  FeederVerdicts feeders_;
  ConsumeRequests requests_;
  std::string last_refusal_;  // of the current run of refused buffers (of one feeder)
};

}  // namespace kavren::cmio::pipewire
