// Internal: the node of a sink stream, a Video/Sink that the camera tool feeds. Each link into it
// brings a feeder (a client made for that link, from the owner of the node feeding it), asked for
// as a client starting the stream; a refused feeder's link is removed, and while any feeder is
// undecided or refused no buffer is taken, so a refused feeder's pictures never reach the
// extension. Accepted buffers are handed on without
// a copy: the picture is the feeder's memory, mapped here, and the buffer goes back to the feeder
// when the extension lets go of it.
#pragma once

#include <pipewire/pipewire.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format_pods.h"
#include "picture_geometry.h"
#include "kavren/cmio/extension.h"

namespace kavren::cmio::pw_backend {

class ServiceConnection;

class SinkNode {
 public:
  SinkNode(ServiceConnection& connection, pw_core* core, core::Ref<Stream> stream, pw_properties* props);
  // Held requests are answered with nothing; buffers the extension still holds stay valid and are
  // not handed back.
  ~SinkNode();
  SinkNode(const SinkNode&) = delete;
  SinkNode& operator=(const SinkNode&) = delete;

  uint32_t node_id() const;
  // Stops and starts the node, which activates its links again.
  void restart();
  // Every link into the node as it is made or goes, whatever its state. The node's port takes its
  // buffers from one link only: a second link shares them (and our format), and when the link that
  // brought them (the oldest) goes while another stays, the stream keeps buffers whose memory went
  // with it. So once the oldest link went while another stays, the node and its feeders are
  // suspended, which drops every buffer and makes the remaining links negotiate format and
  // buffers afresh.
  void link_made(uint32_t link);
  void link_gone(uint32_t link);
  // A link from the node `from` works, and `client` feeds through it (also when a format change
  // brought another client for the same link, after feeder_unlinked).
  void feeder_linked(uint32_t link, uint32_t from, Client* client);
  void feeder_unlinked(uint32_t link);
  // A node of the server went: a later node with its id is another node.
  void node_gone(uint32_t node);
  // The extension's next-buffer request for a client (loop lock held): answered with the oldest
  // received buffer of that client, or held until one arrives while the client feeds.
  void consume(Client* client, ConsumeCompletion completion);

 private:
  enum class Verdict { kPending, kAccepted, kRefused };
  struct Feeder {
    core::Ref<Client> client;
    uint32_t from;  // the feeding node
    Verdict verdict;
  };
  struct Slot;  // one buffer of the stream and our mapping of its memory
  struct Received {
    core::Ref<media::SampleBuffer> sample;
    uint64_t client_id;
  };
  struct Held {
    core::Ref<Client> client;
    ConsumeCompletion completion;
  };

  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* data, pw_buffer* buffer);
  static void on_remove_buffer(void* data, pw_buffer* buffer);
  static void on_process(void* data);

  // Suspends the node and its feeders so that every link negotiates again; no buffer of now is
  // handed back.
  void renew();
  void renewed();
  void decided(uint32_t link, Status status);
  void give_back(const std::shared_ptr<Slot>& slot);
  void forget_buffers();
  // The client whose buffers are taken now, or none while no buffer may be taken.
  Client* accepted_feeder() const;
  void take(pw_buffer* b, Client* feeder);
  // Finds a buffer's picture: the size its crop metadata gives, else the negotiated size.
  LocatedPicture locate(const Slot& slot) const;
  void refuse_buffer(pw_buffer* b, const std::string& reason);
  void answer(Held held, core::Ref<media::SampleBuffer> sample);

  ServiceConnection& connection_;
  core::Ref<Stream> stream_;
  pw_stream* pw_ = nullptr;
  spa_hook listener_{};
  bool published_ = false;
  std::vector<uint32_t> links_;  // every link into the node, oldest first
  VideoSize size_{0, 0};
  std::shared_ptr<SinkNode*> life_;  // expires with the node: late releases then do nothing
  std::map<pw_buffer*, std::shared_ptr<Slot>> slots_;
  std::map<uint32_t, Feeder> feeders_;  // by link id
  std::set<uint32_t> refused_;          // nodes refused once: their later links go without asking
  std::deque<Received> received_;
  std::vector<Held> held_;
  std::map<uint64_t, uint64_t> sequence_;  // client id -> sequence number of its next buffer
  std::string last_refusal_;              // of the current run of refused buffers (of one feeder)
};

}  // namespace kavren::cmio::pw_backend
