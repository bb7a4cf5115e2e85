// TEST SEAMS of the in-process back end (library kavren_platform_cmio_inprocess). The service,
// the extension and its clients all live in one process here; these calls let a test choose who a
// client is, script trouble (a device going away, a device with few streams, failing calls, an
// extension that stops consuming), watch what streams do, and wait for the service's own queue.
// No shipped program calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kavren/cmio/client.h"
#include "kavren/cmio/extension.h"

namespace kavren::cmio::testing {

// Capacities of the queues StreamCopyBufferQueue hands out in process.
inline constexpr int32_t kSinkBufferQueueCapacity = 8;
inline constexpr int32_t kSourceBufferQueueCapacity = 4;

// Forgets every served provider, test device, scripted status, pause and observer, after running
// what the service has queued. Call between tests.
void reset_service();

// Waits until the service's completion queue has run what was queued on it so far.
void drain();

// The client of calls made without a ScopedClient: signing identifier kavren::kCamToolSigningId.
Client* default_client();

// While it lives, client-side calls made on the constructing thread come from a new client with
// this signing identifier (one connection per ScopedClient).
class ScopedClient {
 public:
  explicit ScopedClient(std::string signing_identifier);
  ~ScopedClient();
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;
  Client* client() const { return client_.get(); }

 private:
  core::Ref<Client> client_;
  Client* previous_;
};

// A device that is present stops (false) or starts again (true) answering clients: it leaves the
// device list and every property read of it fails with kStatusBadObject.
void set_device_present(ObjectID device, bool present);

// Serves a device with stream_count streams (the first a source, the others sinks) whose sources
// accept every client and every start; returns its object ID. It lives until reset_service.
ObjectID add_test_device(const std::string& name, const std::string& uid, int stream_count);

// Client calls that can be scripted to fail: while a status other than kStatusOk is set, the call
// returns it and does nothing else.
enum class Call { kCopyBufferQueue, kStartStream, kStopStream };
void inject_status(Call call, Status status);

// While paused, consume requests of every sink stream wait unanswered (the extension stops
// consuming); resuming answers them in order.
void set_consumption_paused(bool paused);
// While set, the buffers of every sink pool (SinkPixelBufferPoolCreate) are all on their way to the
// extension, as those of a service that lends its own buffers can be: a new one fails with
// kStatusWouldExceedAllocationThreshold.
void set_sink_buffers_all_out(bool all_out);

// Consume requests that reached the service for this stream so far.
uint64_t consume_requests(ObjectID stream);

// What a stream does, as seen from the service. Handlers run on the thread of the call.
struct StreamObserver {
  std::function<void(media::SampleBuffer* sample, uint32_t discontinuity, uint64_t host_time_ns)> sent;
  std::function<void(const ScheduledOutput& output)> scheduled_output;
  std::function<void(const core::Dictionary* states)> properties_changed;
};
void observe_stream(const Stream* stream, StreamObserver observer);

}  // namespace kavren::cmio::testing
