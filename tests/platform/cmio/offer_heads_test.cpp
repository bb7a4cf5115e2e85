// Which negotiated formats are a consumer's own pick: answers to offers that arrive late, a
// consumer that wants one size whatever comes first, offers made while nothing was linked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offered_formats.h"

namespace kavren::cmio::pipewire {
namespace {

constexpr VideoSize k720{1280, 720}, k1080{1920, 1080}, k2160{3840, 2160};

// "offer S" (linked), "lone S" (offered with nothing linked), "answer S" (negotiated, not a pick)
// or "pick S" (negotiated, the consumer's pick).
struct Step {
  const char* what;
  VideoSize size;
};

void follow(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  OfferHeads heads;
  int n = 0;
  for (const Step& step : steps) {
    const std::string what = step.what;
    if (what == "offer" || what == "lone") {
      heads.offered(step.size, what == "offer");
    } else {
      EXPECT_EQ(heads.picked(step.size), what == "pick") << "step " << n;
    }
    ++n;
  }
}

TEST(OfferHeads, LateAnswersAreOurChoiceAndAPickIsAPick) {
  follow("the first format taken", {{"lone", k1080}, {"answer", k1080}});
  follow("another size wanted", {{"lone", k1080}, {"pick", k720}});
  // The picture changed the first format before the answer to the first offer came: both answers
  // are our choice, and nothing swings.
  follow("a late answer", {{"lone", k1080}, {"offer", k720}, {"answer", k1080}, {"answer", k720}});
  follow("answers to three offers", {{"lone", k1080}, {"offer", k720}, {"offer", k2160}, {"answer", k1080},
                                     {"answer", k720}, {"answer", k2160}});
  // A consumer that wants 1920x1080 whatever we offer: its answer to the newer offer is its pick.
  follow("a size wanted through an offer", {{"lone", k1080}, {"offer", k720}, {"answer", k1080}, {"pick", k1080}});
  // Offers made while nothing was linked have no answer to come: a consumer linked later that
  // takes an earlier first format picked it.
  follow("offers with nothing linked", {{"lone", k1080}, {"lone", k720}, {"pick", k1080}});
  // The latest offer's first format stays ours however many answers come.
  follow("renegotiations of one offer", {{"lone", k720}, {"answer", k720}, {"answer", k720}, {"pick", k1080},
                                         {"answer", k720}});
}

}  // namespace
}  // namespace kavren::cmio::pipewire
