// Matching requests with pictures.
#include "consume_requests.h"

#include <algorithm>
#include <utility>

namespace kavren::cmio::pipewire {
namespace {

// Pairs each request with a picture of the same client, whichever comes first. request() looks
// through received_ before it waits in held_, and received() looks through held_ before it keeps a
// picture, so a client never has both waiting at once. All ways out go through answer(), which
// numbers the picture and posts the completion to the queue.
constexpr size_t kMaxReceived = 2;

}  // namespace

void ConsumeRequests::clear() {
  // held_ is emptied before the first answer, so the loop walks a list that no member refers to
  // any more.
  for (auto& held : std::exchange(held_, {})) answer(std::move(held), nullptr);
  received_.clear();
}

void ConsumeRequests::request(Client* client, ConsumeCompletion completion, bool feeding) {
  Held request{core::Ref<Client>::retain(client), std::move(completion)};
  if (client == nullptr) return answer(std::move(request), nullptr);
  for (auto r = received_.begin(); r != received_.end(); ++r) {
    if (r->client_id == client->client_id()) {
      core::Ref<media::SampleBuffer> sample = std::move(r->sample);
      // Erased before answering, because answer() counts what is left: of two pictures kept for a
      // client, the first goes out with has_more true, the second with false.
      received_.erase(r);
      return answer(std::move(request), std::move(sample));
    }
  }
  if (!feeding) return answer(std::move(request), nullptr);
  held_.push_back(std::move(request));  // answered when the client's next picture arrives
}

void ConsumeRequests::received(core::Ref<media::SampleBuffer> sample, uint64_t client_id) {
  for (auto h = held_.begin(); h != held_.end(); ++h) {
    if (h->client->client_id() == client_id) {
      Held held = std::move(*h);
      held_.erase(h);
      return answer(std::move(held), std::move(sample));
    }
  }
  received_.push_back({std::move(sample), client_id});
  // The limit counts the pictures of all clients together: a third one pushes out the front,
  // whoever sent it.
  if (received_.size() > kMaxReceived) received_.pop_front();
}

void ConsumeRequests::client_gone(uint64_t client_id) {
  std::erase_if(received_, [&](const Received& r) { return r.client_id == client_id; });
  for (auto h = held_.begin(); h != held_.end();) {
    if (h->client->client_id() == client_id) {
      Held held = std::move(*h);
      h = held_.erase(h);
      answer(std::move(held), nullptr);
    } else {
      ++h;
    }
  }
}

void ConsumeRequests::answer(Held held, core::Ref<media::SampleBuffer> sample) {
  uint64_t sequence = 0;
  bool has_more = false;
  if (sample && held.client) {
    const uint64_t id = held.client->client_id();
    // A client's first picture gets 0, the next 1. Empty answers report 0 and use up no number.
    sequence = sequence_[id]++;
    has_more = std::any_of(received_.begin(), received_.end(), [&](const Received& r) { return r.client_id == id; });
  }
  // The closure owns the sample, so the bare pointer given to the completion stays valid while it
  // runs.
  completions_->async([completion = std::move(held.completion), sample = std::move(sample), sequence, has_more] {
    completion(sample.get(), sequence, kDiscontinuityNone, has_more, nullptr);
  });
}

}  // namespace kavren::cmio::pipewire
