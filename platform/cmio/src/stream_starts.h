// Internal: who started which stream. A stream starts with its first client's start and stops
// with its last client's stop or disconnection, so one viewer leaving never ends the stream for
// the others; a client stops only what it started. Both back ends keep one of these and call it
// on the provider's client queue, where the stream sources are called.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "kavren/cmio/extension.h"
#include "kavren/cmio/status.h"

namespace kavren::cmio {

class StreamStarts {
 public:
  // The source is asked whether the client may start the stream (also when it already runs);
  // the stream's first client starts it. kStatusNotPermitted when refused.
  Status start(Stream* stream, Client* client);
  // kStatusIllegalOperation for a client that has not started the stream; its last client
  // stops it.
  Status stop(Stream* stream, Client* client);
  // The client went away: every stream whose last client it was is stopped.
  void disconnect(Client* client);
  // Whether the client has started the stream.
  bool started_by(const Stream* stream, const Client* client) const;
  // Forgets every start without stopping anything (the service is reset).
  void clear();

 private:
  struct Entry {
    core::Ref<Stream> stream;
    std::set<uint64_t> clients;  // client IDs
  };
  mutable std::mutex mutex_;
  std::map<ObjectID, Entry> streams_;
};

}  // namespace kavren::cmio
