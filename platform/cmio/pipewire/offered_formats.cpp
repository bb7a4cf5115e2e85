// Reading what a source stream offers.
#include "offered_formats.h"

#include <algorithm>

#include "kavren/cmio/properties.h"
#include "kavren/cmio/stream_format.h"
#include "kavren/core/number.h"

namespace kavren::cmio::pipewire {

// Turns a source's format list, active index and frame duration into the sizes and rates to offer,
// then tracks which offer a negotiated size answers. Offers are numbered from 1 and appended, so
// the heads stay in ascending order; taken() and picked() both drop them from the front through
// settle().
OfferedFormats read_offered_formats(Stream* stream) {
  OfferedFormats out;
  auto source = stream->source();
  if (!source) return out;
  const core::Array* formats = source->formats();
  for (size_t i = 0; formats != nullptr && i < formats->size(); ++i) {
    const auto* f = core::cast<StreamFormat>(formats->at(i));
    const media::Dimensions d = f != nullptr ? f->format_description()->dimensions() : media::Dimensions{0, 0};
    // An entry that is not a StreamFormat still adds a 0x0 size, so positions here keep matching
    // the active format index.
    out.sizes.push_back({d.width, d.height});
    if (i == 0 && f != nullptr) {  // durations are frame lengths: the longest is the lowest rate
      const media::Time longest = f->max_frame_duration(), shortest = f->min_frame_duration();
      // A rate is the duration turned over: 1001/30000 s becomes 30000/1001 frames/s.
      out.rates.min = SPA_FRACTION(uint32_t(longest.timescale), uint32_t(longest.value));
      out.rates.max = SPA_FRACTION(uint32_t(shortest.timescale), uint32_t(shortest.value));
    }
  }
  auto props = source->stream_properties({kPropertyStreamActiveFormatIndex, kPropertyStreamFrameDuration}, nullptr);
  if (const auto* index = core::cast<core::Number>(props->value(kPropertyStreamActiveFormatIndex))) {
    out.effective = index->int64_value();
  }
  const media::Time duration = media::time_from_dictionary(props->value(kPropertyStreamFrameDuration));
  out.rates.preferred = media::is_valid(duration) && duration.value > 0
                            ? SPA_FRACTION(uint32_t(duration.timescale), uint32_t(duration.value))
                            : SPA_FRACTION(30, 1);
  return out;
}

uint64_t OfferHeads::offered(VideoSize head) {
  heads_.push_back({++offers_, head});
  return offers_;
}

void OfferHeads::taken(uint64_t number) {
  settle(std::find_if(heads_.begin(), heads_.end(), [number](const Head& h) { return h.offer >= number; }));
}

bool OfferHeads::picked(VideoSize negotiated) {
  // With heads 1, 2 and 3, the size of offer 2 drops 1 and 2 and returns false. A size in no head
  // leaves only 3 and returns true.
  const auto it = std::find_if(heads_.begin(), heads_.end(), [negotiated](const Head& h) { return h.size == negotiated; });
  const bool picked = it == heads_.end();
  settle(picked ? heads_.end() : it + 1);
  return picked;
}

void OfferHeads::settle(std::vector<Head>::iterator end) {
  if (heads_.empty()) return;
  // The cap also turns an end() from either caller into "all but the latest"; taking end() - 1
  // relies on the empty check above.
  heads_.erase(heads_.begin(), std::min(end, heads_.end() - 1));
}

}  // namespace kavren::cmio::pipewire
