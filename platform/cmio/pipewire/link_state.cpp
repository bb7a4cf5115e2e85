// The link's steps.
#include "link_state.h"

namespace kavren::cmio::pipewire {
namespace {

// Works out, from a link's state and the server's report, the next state and what to do, without
// touching any node. Reports fall into three groups: failed, negotiating and working. Whether the
// link has carried frames decides if a setback starts it over or counts as a renegotiation.
bool carried_frames(LinkState s) { return s != LinkState::kNegotiating && s != LinkState::kWorking; }

bool negotiating_again(LinkState s) { return s == LinkState::kNegotiatingAgain || s == LinkState::kRecovering; }

}  // namespace

bool link_announced(LinkState s) {
  return s == LinkState::kWorking || s == LinkState::kActive || s == LinkState::kNegotiatingAgain;
}

LinkStep step_link(LinkState state, pw_link_state reported, bool new_format) {
  LinkStep step{state};
  // The comparisons rely on the enum's order: error and unlinked are negative, then come init,
  // negotiating, allocating, paused and active.
  if (reported < PW_LINK_STATE_INIT) {  // failed, or unlinked
    step.withdraw = link_announced(state);
    if (!carried_frames(state)) {
      step.next = LinkState::kNegotiating;
    } else {
      step.next = negotiating_again(state) ? LinkState::kRecovering : LinkState::kFailed;
    }
    return step;
  }
  if (reported < PW_LINK_STATE_PAUSED) {  // negotiating format or buffers
    if (carried_frames(state)) step.next = link_announced(state) ? LinkState::kNegotiatingAgain : LinkState::kRecovering;
    return step;
  }
  // Paused or active: the link works.
  step.announce = !link_announced(state);
  step.format_changed = link_announced(state) && new_format;
  const bool carried = carried_frames(state) || reported == PW_LINK_STATE_ACTIVE;
  bool again = negotiating_again(state) || (carried_frames(state) && reported == PW_LINK_STATE_PAUSED && new_format);
  if (reported == PW_LINK_STATE_PAUSED && again) {
    step.restart_nodes = true;
    // Cleared so that the link goes to kActive and the next paused report, if it brings no new
    // format, does not restart the node again.
    again = false;
  }
  if (!carried) {
    step.next = LinkState::kWorking;
  } else {
    step.next = again ? LinkState::kNegotiatingAgain : LinkState::kActive;
  }
  return step;
}

}  // namespace kavren::cmio::pipewire
