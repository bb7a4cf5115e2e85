// The client side's connection.
#include "client_service.h"

#include "client_feed.h"

namespace kavren::cmio::pipewire {
namespace {

// The limit for one round: connect makes two, so a call can wait about 4 s in them.
constexpr int64_t kRoundtripLimitNs = 2'000'000'000;

}  // namespace

ClientService& ClientService::instance() {
  static ClientService* const service = new ClientService();  // never destroyed: its loop may still run
  return *service;
}

ClientService::ClientService() {
  kavren::pipewire::ThreadLoop::Lock lock(loop_);
  wake_ = pw_loop_add_event(loop(), [](void* data, uint64_t) { static_cast<ClientService*>(data)->pump(); }, this);
}

void ClientService::wake() { pw_loop_signal_event(loop(), wake_); }

// service_ is declared before lock_, so it is set when the lock is taken; the connecting then runs
// with the lock held.
ClientService::Session::Session() : service_(instance()), lock_(service_.loop_) { service_.ensure_connected(); }

void ClientService::ensure_connected() {
  if (connection_.lost()) disconnect();
  // A connection that fails halfway is taken down whole, so the next session starts from nothing.
  if (!connection_.connected() && !connect()) disconnect();
  forget_streams_not_present();
}

// The first round brings the globals (and binds ours), the second the bound nodes' info.
bool ClientService::connect() {
  return connection_.connect() && connection_.roundtrip(kRoundtripLimitNs) && connection_.roundtrip(kRoundtripLimitNs);
}

void ClientService::disconnect() {
  // Feeds go first: their output streams were made on the connection's core and are destroyed
  // before it is disconnected.
  feeds_.clear();
  published_.clear();
  connection_.disconnect();
}

void ClientService::forget_streams_not_present() {
  std::erase_if(feeds_, [&](const auto& entry) { return published_.stream(entry.first) == nullptr; });
}

void ClientService::pump() {
  for (auto& [id, feed] : feeds_) feed->pump();
}

void ClientService::global_added(uint32_t id, const char* type, const kavren::pipewire::Properties& props) {
  published_.global_added(connection_, id, type, props);
}

void ClientService::global_removed(uint32_t id) { published_.global_removed(id); }

// Feeds are left alone here; the next session finds the connection lost and clears them.
void ClientService::connection_lost(int, const char*) { published_.forget(); }

media::PixelBufferLender::Loan ClientService::lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out) {
  kavren::pipewire::ThreadLoop::Lock lock(loop_);
  for (auto& [id, feed] : feeds_) {
    // The first started feed, in stream ID order, decides: when it has no free buffer, no other is
    // tried.
    if (feed->started()) return feed->lend(width, height, out);
  }
  return media::PixelBufferLender::Loan::kNothingToLend;
}

Feed* ClientService::feed(ObjectID stream) {
  auto it = feeds_.find(stream);
  return it == feeds_.end() ? nullptr : it->second.get();
}

Feed* ClientService::make_feed(const StreamNode& stream) {
  auto& slot = feeds_[stream.id];
  // Replaces, and so destroys, a feed already there, which is why callers look with feed() first.
  // The map owns the new one.
  slot = std::make_unique<Feed>(*this, stream);
  return slot.get();
}

}  // namespace kavren::cmio::pipewire
