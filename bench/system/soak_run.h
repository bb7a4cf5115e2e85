// The soak: everything runs with pictures and sound flowing, untouched, for a long time; every
// interval the resident memory and open descriptors of the extension, kavren_cam feed,
// kavren_audiod, the host and kavren_view are sampled (the extension's memory also split into
// anonymous, file and shared), with the pictures and sound the bench's own viewer and recorder
// received meanwhile.
#pragma once

#include "rig.h"

namespace kavren::bench {

struct SoakOptions {
  double minutes = 30;
  double interval_s = 30;
};

// Prints one line per sample and a table of start, end and largest figures; 0 when pictures and
// sound flowed in every interval and nothing had to be started again.
int run_soak(Rig& rig, const SoakOptions& options);

}  // namespace kavren::bench
