/*
 * Runs kavren_audiod against a private PipeWire and drives it from outside, through child
 * processes. SetUp brings up the server and fixes its quantum; a test then calls start_daemon
 * before it uses the device's nodes. State is read by polling: control asks the daemon, the node
 * methods parse pw-dump. loopback ties it together by playing a WAV into the sink while recording
 * the source.
 */
#include "audiod_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "eventually.h"

namespace kavren::test {

namespace {

// A missing file counts as 0 bytes, so polling can begin before the recorder has created it.
off_t file_size(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

}  // namespace

void AudiodTest::SetUp() {
  pw_ = std::make_unique<PipeWireInstance>();
  ASSERT_TRUE(pw_->ok()) << pw_->error();
  ASSERT_TRUE(steady_graph());
}

bool AudiodTest::steady_graph() const {
  bool ok = false;
  pw_->tool({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "4096"}, &ok);
  EXPECT_TRUE(ok) << "pw-metadata could not fix the quantum";
  return ok;
}

void AudiodTest::TearDown() {
  // The daemon ends before its output is printed and before the PipeWire server it uses is taken
  // down.
  if (daemon_) daemon_->stop();
  if (HasFailure() && daemon_) std::cerr << "kavren_audiod said:\n" << daemon_->err() << pw_->logs();
  daemon_.reset();
  pw_.reset();
}

bool AudiodTest::start_daemon(std::vector<std::string> args) {
  args.insert(args.begin(), KAVREN_AUDIOD);
  daemon_ = ChildProcess::start(args);
  if (!daemon_) {
    ADD_FAILURE() << "cannot start " << KAVREN_AUDIOD;
    return false;
  }
  // A daemon that exits ends the wait early, so answered alone does not mean success; running is
  // checked again below.
  const bool answered = eventually([&] {
    bool ok = false;
    control({"get", "1", "clas"}, &ok);
    return ok || !daemon_->running();
  });
  EXPECT_TRUE(answered && daemon_->running()) << "the daemon does not answer: " << daemon_->err();
  return answered && daemon_->running();
}

// Runs the same program a second time as a client. ok becomes false when it cannot start, does not
// end or exits with a code other than 0.
std::string AudiodTest::control(const std::vector<std::string>& args, bool* ok) const {
  std::vector<std::string> command = {KAVREN_AUDIOD};
  command.insert(command.end(), args.begin(), args.end());
  auto child = ChildProcess::start(command);
  const bool ended = child && child->wait();
  if (ok != nullptr) *ok = ended && child->exit_code() == 0;
  std::string out = child ? child->out() : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> AudiodTest::node_names() const {
  std::vector<std::string> names;
  // With exceptions turned off, a dump that does not parse is no array and gives an empty list.
  const nlohmann::json dump = nlohmann::json::parse(pw_->tool({"pw-dump"}), nullptr, false);
  if (!dump.is_array()) return names;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    names.push_back(object["info"]["props"].value("node.name", ""));
  }
  return names;
}

bool AudiodTest::has_node(const std::string& name) const {
  const std::vector<std::string> names = node_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool AudiodTest::nodes_become(bool present) const {
  return eventually([&] {
    const std::vector<std::string> names = node_names();
    const auto count = std::count(names.begin(), names.end(), kSinkNode) + std::count(names.begin(), names.end(), kSourceNode);
    // With only one of the two nodes present the count is 1, which satisfies neither case, so the
    // wait goes on.
    return count == (present ? 2 : 0);
  });
}

int AudiodTest::node_rate(const std::string& name) const {
  const nlohmann::json dump = nlohmann::json::parse(pw_->tool({"pw-dump"}), nullptr, false);
  if (!dump.is_array()) return 0;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Node" ||
        object["info"]["props"].value("node.name", "") != name) {
      continue;
    }
    const auto& formats = object["info"]["params"]["EnumFormat"];
    // Only a plain number is taken as the rate; a rate given as a range or a choice is passed
    // over.
    if (formats.is_array() && !formats.empty() && formats[0]["rate"].is_number()) return formats[0]["rate"].get<int>();
  }
  return 0;
}

// Two channels of f32 are what read_wav can load and what find_signal can compare with a stereo
// signal.
std::unique_ptr<ChildProcess> AudiodTest::start_recorder(const std::string& file, uint32_t rate) {
  return ChildProcess::start({find_program("pw-record"), "--target", kSourceNode, "--rate", std::to_string(rate),
                              "--channels", "2", "--format", "f32", file});
}

std::unique_ptr<ChildProcess> AudiodTest::start_player(const std::string& file) {
  return ChildProcess::start({find_program("pw-play"), "--target", kSinkNode, file});
}

Audio AudiodTest::loopback(const Audio& signal, uint32_t record_rate) {
  const std::string played = path("played.wav"), recorded = path("recorded.wav");
  // A file left by an earlier call would already be large enough to pass the wait for audio below.
  std::remove(recorded.c_str());
  EXPECT_TRUE(write_wav(played, signal));
  // The recorder starts first so that the beginning of the signal is not lost.
  auto recorder = start_recorder(recorded, record_rate);
  // Audio flows once the recording grows past its header.
  EXPECT_TRUE(eventually([&] { return file_size(recorded) > 16384 || !recorder->running(); })) << recorder->err();
  auto player = start_player(played);
  EXPECT_TRUE(player->wait());
  EXPECT_EQ(player->exit_code(), 0) << player->err();
  const off_t after_play = file_size(recorded);
  // The end of the signal may still be on its way when the player exits. A stereo float frame
  // takes 8 bytes, so at 48000 this waits for 96000 more bytes, 12000 frames or a quarter second.
  EXPECT_TRUE(eventually([&] { return file_size(recorded) > after_play + record_rate * 8 / 4; }));
  recorder->signal(SIGINT);
  // The file is read only after the recorder has exited, when it writes no more.
  EXPECT_TRUE(recorder->wait());
  EXPECT_EQ(recorder->exit_code(), 1) << recorder->err();  // pw-record ends with 1 on SIGINT
  return read_wav(recorded);
}

}  // namespace kavren::test
