// Internal: the in-process camera service. It keeps the served providers, every connection's
// buffer queues, the scripted statuses of the test seams and a serial queue on which consume
// requests are answered. Its lock is never held while calling out (sources, completions,
// queue-altered callbacks, observers).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kavren/cmio/hardware.h"
#include "kavren/cmio/inprocess_testing.h"
#include "../src/stream_starts.h"

namespace kavren::cmio::inprocess {

// One connection's buffer queue on one stream.
struct ClientQueue {
  core::Ref<Client> client;
  core::Ref<media::SimpleQueue> queue;
  StreamQueueAlteredProc altered = nullptr;
  void* ref_con = nullptr;
  std::atomic<uint64_t> next_sequence{0};  // of the next buffer the extension takes
};

struct StreamState {
  std::vector<std::shared_ptr<ClientQueue>> queues;
  uint64_t consume_requests = 0;
  testing::StreamObserver observer;
};

struct ConsumeRequest {
  core::Ref<Stream> stream;
  core::Ref<Client> client;
  ConsumeCompletion completion;
};

struct Located {
  core::Ref<Provider> provider;
  core::Ref<Device> device;
  core::Ref<Stream> stream;
};

class Service {
 public:
  static Service& instance();

  // Served devices that are present, in the order served and added.
  std::vector<Located> visible_devices();
  // A present device, or one of its streams (with device and provider); empty when unknown.
  Located find_device(ObjectID device);
  Located find_stream(ObjectID stream);

  // The client of the calling thread's connection.
  Client* current_client();
  // Connects the client to the provider once (the provider source may refuse it).
  Status connect(Provider* provider, Client* client);
  // A scripted status for a call, or kStatusOk.
  Status injected(testing::Call call);

  // Answers one consume request now (on the completion queue).
  void answer(ConsumeRequest& request);
  StreamState& stream_state(ObjectID stream) { return streams[stream]; }
  // The client of calls made outside any ScopedClient.
  Client* default_client();

  std::mutex mutex;
  std::vector<core::Ref<Provider>> providers;                   // served
  std::set<ObjectID> absent;                                    // devices made absent by a test
  std::map<testing::Call, Status> scripted;
  bool paused = false;
  std::atomic<bool> sink_buffers_all_out{false};
  std::deque<ConsumeRequest> held;                              // while paused
  std::vector<std::shared_ptr<void>> test_sources;             // sources of test devices
  std::map<uint64_t, std::set<const Provider*>> connected;      // client ID -> providers
  core::Ref<dispatch::Queue> completions = dispatch::Queue::make_serial("cmio.service.completions");
  std::map<ObjectID, StreamState> streams;
  StreamStarts starts;                                          // on the providers' client queues
  thread_local static Client* t_client;                         // a ScopedClient's, or none

 private:
  Service() = default;
};

}  // namespace kavren::cmio::inprocess
