// Internal: the sink's verdicts on its feeders, one per link into it. Each link brings a feeder (a
// client made for that link, from the owner of the node feeding it), asked for as a client starting
// the stream; a refused feeder's node is remembered, so its later links are refused without asking,
// until the server removes that node. While any feeder is undecided or refused no buffer is taken,
// so a refused feeder's pictures never reach the extension.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "kavren/cmio/extension.h"

namespace kavren::cmio::pipewire {

enum class Verdict { kPending, kAccepted, kRefused };

struct Feeder {
  core::Ref<Client> client;
  uint32_t from;  // the feeding node
  Verdict verdict;
};

class FeederVerdicts {
 public:
  // A link from the node `from` works, and `client` feeds through it: kPending until decided(),
  // or kRefused at once for a node refused before (its link is then removed).
  Verdict linked(uint32_t link, uint32_t from, Client* client);
  // The answer to the feeder's start; true when it is refused (its link is then removed).
  bool decided(uint32_t link, Status status);
  // The link's feeder, gone; none for a link without one.
  std::optional<Feeder> unlinked(uint32_t link);
  // A node of the server went: a later node with its id is another node.
  void node_gone(uint32_t node) { refused_.erase(node); }

  // The client whose buffers are taken now (the most recent link's), or none while a feeder is
  // undecided or refused.
  Client* accepted() const;
  // Whether the client feeds through an accepted link; through any link.
  bool feeding(uint64_t client_id) const;
  bool linked_client(uint64_t client_id) const;
  bool empty() const { return feeders_.empty(); }

 private:
  std::map<uint32_t, Feeder> feeders_;  // by link id
  std::set<uint32_t> refused_;          // nodes refused once: their later links go without asking
};

}  // namespace kavren::cmio::pipewire
