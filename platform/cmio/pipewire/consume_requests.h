// Internal: the extension's next-buffer requests to the sink, matched with the pictures its
// feeders sent. A request is answered with the oldest picture received from its client, or held
// until one arrives while the client feeds, or answered with nothing. Pictures not yet asked for
// are kept, two at most: more means the extension lags, and the oldest goes back to its feeder.
// Completions run on the service's completion queue, never on the loop thread. Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "kavren/cmio/extension.h"
#include "kavren/dispatch/queue.h"

namespace kavren::cmio::pipewire {

class ConsumeRequests {
 public:
  explicit ConsumeRequests(dispatch::Queue* completions) : completions_(completions) {}
  ~ConsumeRequests() { clear(); }
  ConsumeRequests(const ConsumeRequests&) = delete;
  ConsumeRequests& operator=(const ConsumeRequests&) = delete;

  // A request of `client`, which feeds the sink through an accepted link or not.
  void request(Client* client, ConsumeCompletion completion, bool feeding);
  // A picture of the client with that ID arrived.
  void received(core::Ref<media::SampleBuffer> sample, uint64_t client_id);
  // The client no longer feeds: its pictures go, its held requests are answered with nothing.
  void client_gone(uint64_t client_id);
  // Every held request is answered with nothing, every picture goes.
  void clear();

 private:
  struct Received {
    core::Ref<media::SampleBuffer> sample;
    uint64_t client_id;
  };
  struct Held {
    core::Ref<Client> client;
    ConsumeCompletion completion;
  };
  void answer(Held held, core::Ref<media::SampleBuffer> sample);

  dispatch::Queue* completions_;
  std::deque<Received> received_;
  std::vector<Held> held_;
  std::map<uint64_t, uint64_t> sequence_;  // client id -> sequence number of its next buffer
};

}  // namespace kavren::cmio::pipewire
