// Ctrl-C or SIGTERM ends a run early: the run returns and the rig stops everything it started.
#pragma once

namespace kavren::bench {

void catch_interrupt();
bool interrupted();

// Sleeps up to `seconds`, less when interrupted.
void pause_for(double seconds);

}  // namespace kavren::bench
