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

// Whether a negotiated format is the consumer's pick or our choice taken. The server negotiates
// each link anew for every offer, in order, but its answer to an earlier offer may arrive after a
// newer one went out: a format that led an offer still unanswered is our choice taken. Taking such
// a late answer for a pick made the effective format swing between the first formats of two
// offers, each pick offering again and being answered late in turn.
class OfferHeads {
 public:
  // An offer went out, `head` first; `linked`: a consumer is linked, whose answer is to come.
  void offered(VideoSize head, bool linked);
  // A format was negotiated: true when the consumer picked it. An answer settles its offer and
  // every earlier one.
  bool picked(VideoSize negotiated);

 private:
  std::vector<VideoSize> heads_;  // of the offers not yet answered, and always of the latest one
};

}  // namespace kavren::cmio::pipewire
