// Temporary folders that carry the process that made them in their names, so that folders left
// by a test process that was killed (its destructors never ran) are found and removed by the next
// test process that makes one of the same kind, together with the programs still running from
// them (an extension started detached outlives the test that had it started).
#pragma once

#include <string>

namespace kavren::test {

// Makes /tmp/kavren-KIND-PID-XXXXXX (mode 700) and returns its path, "" on failure. It first
// removes the folders of that kind whose process is gone, ending the programs that run from them.
std::string make_owned_folder(const std::string& kind);

// Kills every process whose program lies inside `folder` and waits until each is gone.
void end_programs_in(const std::string& folder);

}  // namespace kavren::test
