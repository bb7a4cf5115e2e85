// Internal: the life of a link that reaches one of our nodes, as the server reports it, and what
// each report asks of us. A link counts (its feeder or consumer is announced) once its format is
// negotiated and its buffers are there, so a link that fails to negotiate starts nothing. The
// server leaves a link that negotiates again between running nodes paused (it activates links when
// a node starts), so our node is restarted when such a link is paused again. The server may report
// a renegotiation only by its end: paused, with the new format.
#pragma once

#include <pipewire/link.h>

namespace kavren::cmio::pipewire {

enum class LinkState {
  kNegotiating,       // not working yet: nothing announced
  kWorking,           // negotiated, with buffers: announced, not yet carrying frames
  kActive,            // carrying frames
  kNegotiatingAgain,  // negotiating again after it carried frames, still announced
  kFailed,            // failed after it carried frames: no longer announced
  kRecovering,        // negotiating again after it failed so
};

// What one report of the link's state asks for, and the state after it.
struct LinkStep {
  LinkState next;
  bool announce = false;       // its feeder or consumer comes
  bool withdraw = false;       // its feeder or consumer goes
  bool format_changed = false;  // a new format on a working link: its feeder is decided on again
  bool restart_nodes = false;  // paused after negotiating again: our node starts again
};

// A report of the link's state (`reported`), with a new format or not.
LinkStep step_link(LinkState state, pw_link_state reported, bool new_format);

// Whether the link's feeder or consumer is announced in that state.
bool link_announced(LinkState state);

}  // namespace kavren::cmio::pipewire
