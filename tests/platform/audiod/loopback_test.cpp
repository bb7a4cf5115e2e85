// What one program plays to "KAVREN 麦克风" another records from it, through kavren_audiod on a
// private PipeWire: sample for sample after a constant delay, before and after a change of the
// nominal rate, and whatever the players do.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "audiod_fixture.h"
#include "eventually.h"

namespace kavren::test {
namespace {

using LoopbackTest = AudiodTest;

void expect_exact(const Audio& signal, const Audio& recording) {
  const Match match = find_signal(signal, recording);
  EXPECT_TRUE(match.found) << "signal not found in " << recording.frames() << " recorded frames";
  if (!match.found) return;
  EXPECT_EQ(match.mismatches, 0u) << "at a delay of " << match.delay << " frames";
  ::testing::Test::RecordProperty("delay_frames", std::to_string(match.delay));
  std::cout << "loopback delay in the recording: " << match.delay << " frames at " << signal.rate << " Hz\n";
}

TEST_F(LoopbackTest, RecordingHoldsWhatWasPlayedSampleForSample) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  const Audio signal = padded_noise(48000, 2, 1.0);
  expect_exact(signal, loopback(signal));
}

// The graph may run at 44,100 Hz here, so that a 44,100 Hz device is met without resampling.
void allow_44100(PipeWireInstance& pw) {
  std::filesystem::create_directories(pw.root() + "/config/pipewire/pipewire.conf.d");
  std::ofstream(pw.root() + "/config/pipewire/pipewire.conf.d/rates.conf")
      << "context.properties = { default.clock.allowed-rates = [ 44100 48000 ] }\n";
  pw.stop_server();
  ASSERT_TRUE(pw.start_server()) << pw.error();
}

TEST_F(LoopbackTest, NominalRateChangeRenegotiatesTheNodesAndTheLoopbackStillMatches) {
  ASSERT_NO_FATAL_FAILURE(allow_44100(*pw_));
  ASSERT_TRUE(steady_graph());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  // IO runs while the change is asked for; the daemon stops it to carry the change out.
  auto recorder = start_recorder(path("before.wav"), 48000);
  ASSERT_TRUE(eventually([&] { return control({"get", "3", "goin"}) == "1"; }));
  bool ok = false;
  control({"set", "3", "nsrt", "44100"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(eventually([&] { return node_rate(kSinkNode) == 44100 && node_rate(kSourceNode) == 44100; }));
  EXPECT_EQ(control({"get", "3", "nsrt"}), "44100");
  recorder->stop();

  const Audio signal = padded_noise(44100, 2, 1.0);
  expect_exact(signal, loopback(signal, 44100));
}

TEST_F(LoopbackTest, PlayerOfAnotherRateAndChannelCountIsConvertedByTheGraph) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  const Audio mono = padded_noise(22050, 1, 1.0, 0.25);
  const Audio recorded = loopback(mono);
  ASSERT_EQ(recorded.channels, 2u);
  // Upmixed to both channels alike, and resampled: about the level that was played.
  EXPECT_GT(rms(recorded, 0), 0.05);
  EXPECT_NEAR(rms(recorded, 0), rms(recorded, 1), 1e-3);

  const Audio signal = padded_noise(48000, 2, 0.5);
  expect_exact(signal, loopback(signal));
}

TEST_F(LoopbackTest, PlayerKilledMidStreamLeavesTheDaemonServingTheNext) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  ASSERT_TRUE(write_wav(path("long.wav"), padded_noise(48000, 2, 30.0, 0)));
  auto player = start_player(path("long.wav"));
  ASSERT_TRUE(eventually([&] { return control({"get", "3", "goin"}) == "1"; }));
  player->signal(SIGKILL);
  ASSERT_TRUE(player->wait());
  EXPECT_TRUE(daemon_->running());

  const Audio signal = padded_noise(48000, 2, 0.5);
  expect_exact(signal, loopback(signal));
}

// The session manager dies while sound flows, taking its links along, and a new one starts. It
// must take on nodes that ran under the old one, and link the players and recorders to them.
TEST_F(LoopbackTest, AfterTheSessionManagerRestartsWhatIsPlayedIsRecordedAgain) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(nodes_become(true));
  ASSERT_TRUE(write_wav(path("long.wav"), padded_noise(48000, 2, 30.0, 0)));
  auto player = start_player(path("long.wav"));
  ASSERT_TRUE(eventually([&] { return control({"get", "3", "goin"}) == "1"; }));
  pw_->kill_session_manager();
  player->stop();
  ASSERT_TRUE(pw_->start_session_manager()) << pw_->error();

  const Audio signal = padded_noise(48000, 2, 0.5);
  expect_exact(signal, loopback(signal));
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace kavren::test
