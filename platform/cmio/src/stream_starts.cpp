// Counting starts per client.
#include "stream_starts.h"

#include <vector>

namespace kavren::cmio {
namespace {

// A source may report failure without filling in an error; the caller then gets kStatusFailed.
Status error_status(const core::Ref<Error>& error) { return error ? error->code() : kStatusFailed; }

}  // namespace

Status StreamStarts::start(Stream* stream, Client* client) {
  auto source = stream->source();
  if (!source) return kStatusBadObject;
  if (!source->authorized_to_start_stream(client)) return kStatusNotPermitted;
  bool first = false;
  {
    // The lock covers only the look at the map and is let go before the source is called, so a
    // source that asks started_by from start_stream does not deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = streams_[stream->object_id()];
    // A repeated start counts once: after two starts by one client, a single stop removes it.
    if (entry.clients.count(client->client_id()) != 0) return kStatusOk;
    first = entry.clients.empty();
  }
  if (first) {
    core::Ref<Error> error;
    if (!source->start_stream(&error)) return error_status(error);
  }
  // The client is recorded only once the source has started, so after a failure the next start
  // calls start_stream again.
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = streams_[stream->object_id()];
  entry.stream = core::Ref<Stream>::retain(stream);
  entry.clients.insert(client->client_id());
  return kStatusOk;
}

Status StreamStarts::stop(Stream* stream, Client* client) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(stream->object_id());
    if (it == streams_.end() || it->second.clients.erase(client->client_id()) == 0) return kStatusIllegalOperation;
    if (!it->second.clients.empty()) return kStatusOk;
    // The entry goes before the source is called, so even if stop_stream fails the stream counts
    // as stopped here.
    streams_.erase(it);
  }
  auto source = stream->source();
  if (!source) return kStatusBadObject;
  core::Ref<Error> error;
  return source->stop_stream(&error) ? kStatusOk : error_status(error);
}

void StreamStarts::disconnect(Client* client) {
  std::vector<core::Ref<Stream>> started;
  {
    // The streams are collected first because stop takes the same mutex and erases entries from
    // this map. The collected references keep each stream alive after its entry is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : streams_) {
      if (entry.clients.count(client->client_id()) != 0) started.push_back(entry.stream);
    }
  }
  for (auto& stream : started) (void)stop(stream.get(), client);
}

bool StreamStarts::started_by(const Stream* stream, const Client* client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(stream->object_id());
  return it != streams_.end() && it->second.clients.count(client->client_id()) != 0;
}

void StreamStarts::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.clear();
}

}  // namespace kavren::cmio
