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
// each link anew for every offer, but its answer to an earlier offer may arrive after a newer one
// went out: a format that led an offer still unanswered is our choice taken. Taking such a late
// answer for a pick made the effective format swing between the first formats of two offers, each
// pick offering again and being answered late in turn. An offer's round trip (a sync sent after it)
// ends the wait for the earlier ones: the server negotiates with the formats it holds when it
// negotiates, so whatever it answers after taking an offer answers that offer or a later one.
// Whether a link leaves the node tells nothing here: the server may have linked and answered
// before the registry shows the link.
class OfferHeads {
 public:
  // An offer went out, `head` first; returns the offer's number.
  uint64_t offered(VideoSize head);
  // The server has taken offer `number`: no answer to an earlier offer is still to come.
  void taken(uint64_t number);
  // A format was negotiated: true when the consumer picked it. An answer settles its offer and
  // every earlier one.
  bool picked(VideoSize negotiated);

 private:
  struct Head {
    uint64_t offer;
    VideoSize size;
  };
  // Erases the heads before `end`, but never the latest offer's.
  void settle(std::vector<Head>::iterator end);

  std::vector<Head> heads_;  // of the offers that may still be answered, and always of the latest one
  uint64_t offers_ = 0;
};

}  // namespace kavren::cmio::pipewire
