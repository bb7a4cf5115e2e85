// The back end of the extension-side objects (../src/backend.h): what the extension does reaches
// its nodes.
#include "../src/backend.h"

#include "kavren/cmio/properties.h"
#include "service_connection.h"
#include "sink_node.h"
#include "source_node.h"

namespace kavren::cmio::backend {

using pipewire::ServiceConnection;

void service_started(Provider* provider) { ServiceConnection::instance().serve(provider); }

void sample_sent(Stream* stream, media::SampleBuffer* sample, uint32_t, uint64_t) {
  auto& service = ServiceConnection::instance();
  ServiceConnection::Lock lock(service);
  if (auto* node = service.publication().source_node(stream)) node->send(sample);
}

void consume(Stream* stream, Client* client, ConsumeCompletion completion) {
  auto& service = ServiceConnection::instance();
  ServiceConnection::Lock lock(service);
  if (auto* node = service.publication().sink_node(stream)) return node->consume(client, std::move(completion));
  service.completions()->async([completion = std::move(completion)] {
    auto error = Error::make(kStatusBadObject, "the sink stream is not published");
    completion(nullptr, 0, kDiscontinuityNone, false, error.get());
  });
}

// A buffer the extension has consumed goes back to its feeder when the extension releases it;
// that return is what the feeder sees.
void scheduled_output_changed(Stream*, const ScheduledOutput&) {}

void properties_changed(Stream* stream, const core::Dictionary* states) {
  if (stream->direction() != StreamDirection::kSource || states->get(kPropertyStreamActiveFormatIndex) == nullptr) {
    return;
  }
  auto& service = ServiceConnection::instance();
  ServiceConnection::Lock lock(service);
  service.bridge().refresh_formats(stream);
}

namespace {

// Lends the buffers of the stream's source node, whichever node serves it at the time.
class SourceLender final : public media::PixelBufferLender {
 public:
  explicit SourceLender(Stream* stream) : stream_(core::Ref<Stream>::retain(stream)) {}
  Loan lend(int32_t width, int32_t height, core::Ref<media::PixelBuffer>* out) override {
    auto& service = ServiceConnection::instance();
    ServiceConnection::Lock lock(service);
    pipewire::SourceNode* node = service.publication().source_node(stream_.get());
    return node != nullptr ? node->lend(width, height, out) : Loan::kNothingToLend;
  }

 private:
  core::Ref<Stream> stream_;
};

}  // namespace

std::shared_ptr<media::PixelBufferLender> pool_lender(Stream* stream) { return std::make_shared<SourceLender>(stream); }

}  // namespace kavren::cmio::backend
