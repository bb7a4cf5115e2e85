// Internal: what the source node offers, read from the extension's stream source: its sizes in
// format-list order, the effective format's index and the frame rates.
#pragma once

#include <cstdint>
#include <vector>

#include "format_pods.h"
#include "kavren/cmio/extension.h"

namespace kavren::cmio::pipewire {

struct OfferedFormats {
  std::vector<VideoSize> sizes;
  int64_t effective = 0;
  RateRange rates{};
};

// On the stream's provider's client queue, where its stream source is called. The rates are those
// of the first format; the preferred one is the stream's frame duration (30 frames/s without one).
OfferedFormats read_offered_formats(Stream* stream);

}  // namespace kavren::cmio::pipewire
