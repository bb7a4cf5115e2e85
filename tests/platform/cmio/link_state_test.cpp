// A link's life as the server reports it, and what each report asks of the camera service: the
// first negotiation, a renegotiation reported in full or only by its end, failures before and
// after the link carried frames.
#include "link_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavren::cmio::pipewire {
namespace {

// One row of a scenario: the state the server reports and whether a new format came with it, then
// the state the link must move to and the actions it must ask for.
struct Report {
  pw_link_state state;
  bool new_format;
  LinkState next;
  // The words must stand in the order `asked` writes them, since the strings are compared whole.
  // An empty string means the report asks for nothing.
  const char* asks;  // of "announce", "withdraw", "format", "restart", space-separated
};

// Turns the four flags into one string so a mismatch is readable in the test output. A step with
// `announce` and `restart_nodes` set gives "announce restart", whatever order the flags were set
// in.
std::string asked(const LinkStep& step) {
  std::string out;
  for (auto [set, word] : {std::pair{step.announce, "announce"}, {step.withdraw, "withdraw"},
                           {step.format_changed, "format"}, {step.restart_nodes, "restart"}}) {
    if (set) out += out.empty() ? word : std::string(" ") + word;
  }
  return out;
}

// Runs the reports in order from a fresh link, feeding each resulting state into the next step.
void follow(const char* what, const std::vector<Report>& reports) {
  LinkState state = LinkState::kNegotiating;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    const LinkStep step = step_link(state, r.state, r.new_format);
    EXPECT_EQ(step.next, r.next) << what << ", report " << i;
    EXPECT_EQ(asked(step), r.asks) << what << ", report " << i;
    // Carries on from the state actually reached, not the expected one, so after a first mismatch
    // the later rows may fail as a consequence.
    state = step.next;
  }
}

constexpr auto kError = PW_LINK_STATE_ERROR, kUnlinked = PW_LINK_STATE_UNLINKED, kInit = PW_LINK_STATE_INIT,
               kNegotiating = PW_LINK_STATE_NEGOTIATING, kAllocating = PW_LINK_STATE_ALLOCATING,
               kPaused = PW_LINK_STATE_PAUSED, kActive = PW_LINK_STATE_ACTIVE;

TEST(LinkState, EachReportAsksForWhatTheLinksStateChangeMeans) {
  // The format that arrives with allocating asks for nothing, because the link is not announced
  // yet; the first pause announces it.
  follow("a link that comes up and carries frames",
         {{kInit, false, LinkState::kNegotiating, ""},
          {kNegotiating, false, LinkState::kNegotiating, ""},
          {kAllocating, true, LinkState::kNegotiating, ""},
          {kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""}});
  follow("a link that fails to negotiate starts nothing",
         {{kNegotiating, false, LinkState::kNegotiating, ""}, {kError, false, LinkState::kNegotiating, ""}});
  // A link that never became active returns to plain negotiating and not to failed, so its next
  // pause is a first announcement without a restart.
  follow("a working link that goes before it ran",
         {{kPaused, true, LinkState::kWorking, "announce"}, {kUnlinked, false, LinkState::kNegotiating, "withdraw"}});
  // The new format seen while allocating is not passed on at once. The pause that ends the
  // renegotiation asks for both format and restart.
  follow("a renegotiation reported in full: the node starts again once the link is paused",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kNegotiating, false, LinkState::kNegotiatingAgain, ""},
          {kAllocating, true, LinkState::kNegotiatingAgain, ""},
          {kPaused, true, LinkState::kActive, "format restart"},
          {kActive, false, LinkState::kActive, ""}});
  // No negotiating state is seen here, so the new format flag on the pause is the only sign. The
  // row below, with the flag false, asks for nothing.
  follow("a renegotiation reported only by its end: paused, with the new format",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kPaused, true, LinkState::kActive, "format restart"}});
  follow("a running link paused without a new format is only paused",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kPaused, false, LinkState::kActive, ""}});
  // The format is asked for when it arrives and the restart only at the pause. That pause carries
  // no new format, yet it still restarts because the link was negotiating again.
  follow("a link that goes active straight from negotiating again keeps waiting for its pause",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kNegotiating, false, LinkState::kNegotiatingAgain, ""},
          {kActive, true, LinkState::kNegotiatingAgain, "format"},
          {kPaused, false, LinkState::kActive, "restart"}});
  // On the way back the pause asks for "announce restart" without "format", although a new format
  // came with it: the link was withdrawn and is announced afresh.
  follow("a running link that fails, and comes back",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kError, false, LinkState::kFailed, "withdraw"},
          {kInit, false, LinkState::kRecovering, ""},
          {kPaused, true, LinkState::kActive, "announce restart"}});
  // An error during a renegotiation goes straight to recovering, not to failed. The unlinked
  // report after it asks for nothing, as the withdrawal has already been made.
  follow("a link that fails while negotiating again",
         {{kPaused, true, LinkState::kWorking, "announce"},
          {kActive, false, LinkState::kActive, ""},
          {kNegotiating, false, LinkState::kNegotiatingAgain, ""},
          {kError, false, LinkState::kRecovering, "withdraw"},
          {kUnlinked, false, LinkState::kRecovering, ""}});
}

// This must agree with the scenarios above: "announce" appears only on a move from a false state
// to a true one, and "withdraw" only on the reverse.
TEST(LinkState, OnlyAWorkingLinkHasItsFeederOrConsumerAnnounced) {
  EXPECT_FALSE(link_announced(LinkState::kNegotiating));
  EXPECT_TRUE(link_announced(LinkState::kWorking));
  EXPECT_TRUE(link_announced(LinkState::kActive));
  // A renegotiation does not withdraw the link, so it still counts as announced while it lasts.
  EXPECT_TRUE(link_announced(LinkState::kNegotiatingAgain));
  EXPECT_FALSE(link_announced(LinkState::kFailed));
  EXPECT_FALSE(link_announced(LinkState::kRecovering));
}

}  // namespace
}  // namespace kavren::cmio::pipewire
