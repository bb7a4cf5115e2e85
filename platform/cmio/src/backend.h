// Internal: what the extension-side objects hand to the back end linked into the program: the
// in-process service (inprocess/, for tests) or the user's PipeWire server (pipewire/backend.cpp,
// for the programs). Each back end defines these.
#pragma once

#include "kavren/cmio/extension.h"

namespace kavren::cmio::backend {

void service_started(Provider* provider);
void sample_sent(Stream* stream, media::SampleBuffer* sample, uint32_t discontinuity, uint64_t host_time_ns);
void consume(Stream* stream, Client* client, ConsumeCompletion completion);
void scheduled_output_changed(Stream* stream, const ScheduledOutput& output);
void properties_changed(Stream* stream, const core::Dictionary* states);
// What lends a source stream's pools the buffers its frames leave in; none where frames leave by
// reference.
std::shared_ptr<media::PixelBufferLender> pool_lender(Stream* stream);

}  // namespace kavren::cmio::backend
