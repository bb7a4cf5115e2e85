// The verdicts on feeders.
#include "feeder_verdicts.h"

#include <algorithm>

namespace kavren::cmio::pipewire {

// Keeps one verdict per link and a set of refused nodes. linked() files a feeder, decided()
// settles it and, on a refusal, remembers its node, and unlinked() takes the feeder out while the
// node stays refused until node_gone().
Verdict FeederVerdicts::linked(uint32_t link, uint32_t from, Client* client) {
  const Verdict verdict = refused_.count(from) != 0 ? Verdict::kRefused : Verdict::kPending;
  feeders_[link] = {core::Ref<Client>::retain(client), from, verdict};
  return verdict;
}

bool FeederVerdicts::decided(uint32_t link, Status status) {
  auto it = feeders_.find(link);
  // The answer may come after the link went; then there is nothing to settle or remove.
  if (it == feeders_.end()) return false;
  if (status == kStatusOk) {
    it->second.verdict = Verdict::kAccepted;
    return false;
  }
  it->second.verdict = Verdict::kRefused;
  refused_.insert(it->second.from);
  return true;
}

std::optional<Feeder> FeederVerdicts::unlinked(uint32_t link) {
  auto it = feeders_.find(link);
  if (it == feeders_.end()) return std::nullopt;
  Feeder gone = std::move(it->second);
  feeders_.erase(it);
  return gone;
}

Client* FeederVerdicts::accepted() const {
  Client* accepted = nullptr;
  for (const auto& [link, feeder] : feeders_) {
    // One pending or refused link holds back all the others. Otherwise the last in map order wins,
    // the one with the highest link id.
    if (feeder.verdict != Verdict::kAccepted) return nullptr;
    accepted = feeder.client.get();
  }
  return accepted;
}

bool FeederVerdicts::feeding(uint64_t client_id) const {
  return std::any_of(feeders_.begin(), feeders_.end(), [&](const auto& f) {
    return f.second.verdict == Verdict::kAccepted && f.second.client->client_id() == client_id;
  });
}

bool FeederVerdicts::linked_client(uint64_t client_id) const {
  return std::any_of(feeders_.begin(), feeders_.end(),
                     [&](const auto& f) { return f.second.client->client_id() == client_id; });
}

}  // namespace kavren::cmio::pipewire
