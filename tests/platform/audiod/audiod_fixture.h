// A private PipeWire with WirePlumber, kavren_audiod serving the built loopback bundle, and the
// players and recorders a user would run against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_signal.h"
#include "child_process.h"
#include "pipewire_instance.h"

namespace kavren::test {

inline constexpr char kSinkNode[] = "KAVRENAudioDevice_UID.output";
inline constexpr char kSourceNode[] = "KAVRENAudioDevice_UID.input";

class AudiodTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fixed quantum of 4096 frames: no change of quantum when players come and go, and deadlines
  // long enough that a busy machine does not make the graph skip cycles. Again after a restart.
  // False (a failure recorded) when the server did not take it.
  [[nodiscard]] bool steady_graph() const;
  // Starts the daemon with these arguments and waits until it answers on its control socket;
  // false (a failure recorded with what it said) when it did not.
  [[nodiscard]] bool start_daemon(std::vector<std::string> args = {KAVREN_AUDIO_BUNDLE});
  // The daemon's answer to `kavren_audiod get|set ...`; "" with ok false on failure.
  std::string control(const std::vector<std::string>& args, bool* ok = nullptr) const;
  // Names of the nodes on the server.
  std::vector<std::string> node_names() const;
  bool has_node(const std::string& name) const;
  // Waits until both of the device's nodes are there, or both are gone.
  bool nodes_become(bool present) const;
  // The rate of a node's first EnumFormat, 0 when there is none.
  int node_rate(const std::string& name) const;

  // Records from the source node while `signal` is played into the sink node; the recording
  // runs on for a quarter second after the player ended. `record_rate` and channels as pw-record
  // is told.
  Audio loopback(const Audio& signal, uint32_t record_rate = 48000);
  // A recorder from the source node; the caller stops it.
  std::unique_ptr<ChildProcess> start_recorder(const std::string& path, uint32_t rate);
  std::unique_ptr<ChildProcess> start_player(const std::string& path);
  std::string path(const std::string& name) const { return pw_->root() + "/" + name; }

  std::unique_ptr<PipeWireInstance> pw_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kavren::test
