// The fault run: while pictures and sound flow, each program in turn is killed with SIGKILL and
// started again the way its supervisor would start it; per kill, the time until the camera
// delivers a picture published after the program is back, the time until the microphone carries a
// frame played after that moment, and whether anything is left in /dev/shm.
#pragma once

#include <string>
#include <vector>

#include "rig.h"

namespace kavren::bench {

struct FaultOptions {
  int rounds = 3;
  double limit_s = 20;   // a case that has not recovered by then failed
  double settle_s = 2;   // flowing this long before the next kill
  std::vector<std::string> only;  // program names to kill; all when empty
};

// The names of the programs the run kills, in its order.
const std::vector<std::string>& fault_targets();

// Prints one line per kill and a table per program; 0 when every case recovered, 1 otherwise.
int run_faults(Rig& rig, const FaultOptions& options);

}  // namespace kavren::bench
