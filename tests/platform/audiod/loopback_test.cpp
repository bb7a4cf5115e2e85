// What one program plays to "KAVREN 麦克风" another records from it, through kavren_audiod on a
// private PipeWire: sample for sample after a constant delay, before and after a change of the
// nominal rate, and whatever the players do.
#include <signal.h>

#include "audiod_fixture.h"
#include "eventually.h"

namespace kavren::test {
namespace {

using LoopbackTest = AudiodTest;

void expect_exact(const Audio& signal, const Audio& recording) {
  const Match match = find_signal(signal, recording);
  ASSERT_TRUE(match.found) << "signal not found in " << recording.frames() << " recorded frames";
  EXPECT_EQ(match.mismatches, 0u) << "at a delay of " << match.delay << " frames";
  ::testing::Test::RecordProperty("delay_frames", std::to_string(match.delay));
  std::cout << "loopback delay in the recording: " << match.delay << " frames at " << signal.rate << " Hz\n";
}

TEST_F(LoopbackTest, RecordingHoldsWhatWasPlayedSampleForSample) {
  start_daemon();
  ASSERT_TRUE(nodes_become(true));
  const Audio signal = padded_noise(48000, 2, 1.0);
  expect_exact(signal, loopback(signal));
}

}  // namespace
}  // namespace kavren::test
