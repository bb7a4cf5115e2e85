// Which negotiated formats are a consumer's own pick: answers to offers that arrive late, a
// consumer that wants one size whatever comes first, offers whose round trip ended unanswered.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "offered_formats.h"

namespace kavren::cmio::pipewire {
namespace {

constexpr VideoSize k720{1280, 720}, k1080{1920, 1080}, k2160{3840, 2160};

// "offer S", "taken S" (the round trip of the latest offer led by S came back), "answer S"
// (negotiated, not a pick) or "pick S" (negotiated, the consumer's pick).
struct Step {
  const char* what;
  VideoSize size;
};

void follow(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  OfferHeads heads;
  std::map<int32_t, uint64_t> offers;  // by width
  int n = 0;
  for (const Step& step : steps) {
    const std::string what = step.what;
    if (what == "offer") {
      offers[step.size.width] = heads.offered(step.size);
    } else if (what == "taken") {
      heads.taken(offers.at(step.size.width));
    } else {
      EXPECT_EQ(heads.picked(step.size), what == "pick") << "step " << n;
    }
    ++n;
  }
}

TEST(OfferHeads, LateAnswersAreOurChoiceAndAPickIsAPick) {
  follow("the first format taken", {{"offer", k1080}, {"answer", k1080}});
  follow("another size wanted", {{"offer", k1080}, {"pick", k720}});
  // The picture changed the first format before the answer to the first offer came: both answers
  // are our choice, and nothing swings. Also when the first offer's round trip had ended before a
  // consumer linked: the server answered it on linking while the newer offer was on its way.
  follow("a late answer", {{"offer", k1080}, {"offer", k720}, {"answer", k1080}, {"answer", k720}});
  follow("a late answer to an offer taken", {{"offer", k1080}, {"taken", k1080}, {"offer", k720}, {"answer", k1080},
                                             {"taken", k720}, {"answer", k720}});
  follow("answers to three offers", {{"offer", k1080}, {"offer", k720}, {"offer", k2160}, {"answer", k1080},
                                     {"answer", k720}, {"answer", k2160}});
  // A consumer that wants 1920x1080 whatever we offer: its answer to the newer offer is its pick.
  follow("a size wanted through an offer", {{"offer", k1080}, {"offer", k720}, {"answer", k1080}, {"pick", k1080}});
  // Once a newer offer is taken, no answer to an older one is to come: a consumer that takes an
  // earlier first format picked it.
  follow("offers taken unanswered", {{"offer", k1080}, {"offer", k720}, {"taken", k720}, {"pick", k1080}});
  // A round trip of an older offer leaves the newer offers waiting.
  follow("an older offer taken", {{"offer", k1080}, {"offer", k720}, {"offer", k2160}, {"taken", k720},
                                  {"answer", k720}, {"pick", k1080}});
  // The latest offer's first format stays ours however many answers come.
  follow("renegotiations of one offer", {{"offer", k720}, {"taken", k720}, {"answer", k720}, {"answer", k720},
                                         {"pick", k1080}, {"answer", k720}});
}

}  // namespace
}  // namespace kavren::cmio::pipewire
