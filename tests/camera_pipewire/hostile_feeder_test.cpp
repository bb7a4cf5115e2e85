// Feeders that mean harm: buffers whose numbers lie about where the picture is or how much memory
// holds it, memory files that shrink or never were large enough, and a client restricted the way
// the camera portal restricts a sandboxed application. The camera survives each of them, a viewer
// never receives a byte that was not in a feeder's own picture, and the real tool's frames flow
// afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_fixture.h"
#include "frame_region.h"
#include "process.h"

namespace kavren::test {
namespace {

constexpr int kWidth = 1280, kHeight = 720;

// The hash of every frame a viewer started with --hash-every-frame received.
std::vector<uint64_t> frame_hashes(const std::string& out) {
  std::vector<uint64_t> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str(), "frame %*d hash=%llx", &hash) == 1) hashes.push_back(hash);
  }
  return hashes;
}

uint64_t solid_hash(uint32_t colour) {
  std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
  fill_solid(picture.data(), kWidth, kHeight, size_t(kWidth) * 4, colour);
  return hash_rows(picture.data(), kWidth, kHeight, size_t(kWidth) * 4);
}

// A node's global id and serial as pw-cli lists them, found by its description.
struct NodeIds {
  std::string id, serial;
};
NodeIds node_ids(const std::string& listing, const std::string& description) {
  std::istringstream blocks(listing);
  NodeIds ids, current;
  for (std::string line; std::getline(blocks, line);) {
    if (line.rfind("\tid ", 0) == 0) current = {line.substr(4, line.find(',') - 4), ""};
    const auto quoted = [&](const char* key) -> std::string {
      const size_t at = line.find(key);
      if (at == std::string::npos) return "";
      const size_t open = line.find('"', at), close = line.rfind('"');
      return line.substr(open + 1, close - open - 1);
    };
    if (line.find("object.serial") != std::string::npos) current.serial = quoted("object.serial");
    if (quoted("node.description") == description) ids = current;
  }
  return ids;
}

// Each hostile buffer, sent by a feeder the extension trusts, so that every one of its buffers is
// looked at: the refusal it must get, or none when the buffer holds a picture of the feeder's own
// memory (then shown).
TEST_F(CameraOnPipeWire, HostileBuffersNeverCrashTheCameraNorShowAByteOutsideTheFeedersPicture) {
  struct Case {
    std::vector<std::string> options;
    const char* refusal;  // after "sink buffer refused: "; none: shown
  };
  const Case cases[] = {
      {{"--bad", "empty"}, "it holds 0 bytes"},
      {{"--bad", "offset-past-end"}, "its picture from chunk offset 3686400 lies outside its 3686400 bytes"},
      {{"--bad", "stride-0"}, nullptr},  // rows packed tightly: a plain picture
      {{"--bad", "stride-negative"}, "row stride -5120 is negative"},
      {{"--bad", "stride-2^31"}, "row stride -2147483648 is negative"},
      {{"--crop", "--bad", "crop-negative"}, "picture position -1,0 is outside its buffer"},
      {{"--crop", "--bad", "crop-huge"}, "picture size 16385x1 is outside"},
      {{"--crop", "--bad", "crop-wrap-16"}, "picture 16x1 at 2147483632,2147483647 reaches past 16384"},
      {{"--crop", "--bad", "crop-wrap-16384"}, "picture 16384x1 at 2147467264,2147483647 reaches past 16384"},
      {{"--crop", "--bad", "crop-0x0"}, "row stride 5120 does not hold 3840 BGRA pixels"},
      {{"--memfd", "sealed"}, nullptr},
      {{"--memfd", "unsealed"}, "its memory file is not sealed against shrinking"},
      {{"--memfd", "truncated"}, "its memory file is not sealed against shrinking"},
      {{"--memfd", "short"}, "its memory file holds 1843200 bytes, the buffer claims 3686400 from byte 0"},
  };
  auto viewer = view({"--size", "1280x720", "--hash-every-frame"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.frames > 0; })) << viewer->out();
  const std::set<uint64_t> allowed{frame_hashes(viewer->out()).front(), solid_hash(kBlue)};  // placeholder, feeder
  for (const Case& c : cases) {
    const std::string name = c.options.back();
    const size_t refused = count(extension_->err(), "sink buffer refused");
    const std::string refusal = std::string("sink buffer refused: ") + (c.refusal != nullptr ? c.refusal : "");
    const size_t refused_so = count(extension_->err(), refusal);
    auto feeder = feed(solid(kBlue, [&] {
      auto options = c.options;
      options.insert(options.end(), {"--size", "1280x720"});
      return options;
    }()));
    if (c.refusal != nullptr) {
      EXPECT_TRUE(eventually([&] { return count(extension_->err(), refusal) > refused_so || !extension_->running(); }))
          << name << "\n" << extension_->err() << feeder->out();
      EXPECT_TRUE(keeps_receiving(*viewer, 15)) << name << "\n" << viewer->out();
      EXPECT_EQ(count(extension_->err(), "sink buffer refused"), refused + 1) << name << "\n" << extension_->err();
    } else {
      EXPECT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.hash == solid_hash(kBlue); }))
          << name << "\n" << viewer->out() << extension_->err() << feeder->out();
    }
    ASSERT_TRUE(extension_->running()) << name << "\n" << extension_->err();
    feeder->stop();
  }
  const std::vector<uint64_t> hashes = frame_hashes(viewer->out());
  EXPECT_GT(hashes.size(), 300u);
  for (uint64_t hash : hashes) ASSERT_EQ(allowed.count(hash), 1u) << std::hex << hash << "\n" << viewer->out();

  // The real tool, fed by a host, is shown pixel for pixel after all of them.
  std::string error;
  const std::string name = unique_shm_name("hostile");
  const ShmCleanup cleanup(name);
  auto region = host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  auto tool = ChildProcess::start({KAVREN_CAM, "feed", region->name()});
  std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
  fill_gradient(picture.data(), kWidth, kHeight, size_t(kWidth) * 4);
  std::atomic<bool> publishing{true};
  std::thread host([&] {
    while (publishing) {
      region->publish(picture.data(), kWidth, kHeight, size_t(kWidth) * 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  EXPECT_TRUE(next_stats(*viewer, [&](const Stats& s) { return s.hash == gradient_hash(kWidth, kHeight); }))
      << viewer->out() << extension_->err() << tool->err();
  publishing = false;
  host.join();
  region->request_stop();
  EXPECT_TRUE(tool->wait());
  region->remove();
}

// A client that sees only what the camera portal lets a sandboxed application see (the camera
// sources) does not see the sink and cannot link to it. Its stream, aimed at the sink by a guessed
// serial, may still be linked by the session manager, which does not ask what the client may see;
// such a feeder is refused by who it is, as an application behind the portal (whose connection
// the portal made) always is.
TEST_F(CameraOnPipeWire, AClientRestrictedAsThePortalRestrictsAppsCannotSeeOrFeedTheSink) {
  auto viewer = view({"--size", "1280x720"});
  ASSERT_TRUE(next_stats(*viewer, [](const Stats& s) { return s.frames > 0; })) << viewer->out();
  const NodeIds sink = node_ids(pw_.tool({"pw-cli", "ls", "Node"}), "KAVREN Camera Input");
  ASSERT_FALSE(sink.id.empty() || sink.serial.empty()) << pw_.tool({"pw-cli", "ls", "Node"});

  auto restricted =
      feed(solid(kBlue, {"--size", "1280x720", "--restricted", "--target", sink.serial, "--link-to", sink.id}), true);
  ASSERT_TRUE(eventually([&] { return restricted->out().find("link error") != std::string::npos; }))
      << restricted->out() << restricted->err();
  EXPECT_NE(restricted->out().find("sees KAVREN Camera\n"), std::string::npos) << restricted->out();
  EXPECT_EQ(restricted->out().find("sees KAVREN Camera Input"), std::string::npos) << restricted->out();
  EXPECT_NE(restricted->out().find("link error link-factory: unknown input port"), std::string::npos)
      << restricted->out();
  ASSERT_TRUE(keeps_receiving(*viewer, 60)) << viewer->out();
  EXPECT_FALSE(ever_shown(viewer->out(), kBlue)) << viewer->out();
  EXPECT_EQ(count(extension_->err(), "sink stream started"), 0u) << extension_->err();
  EXPECT_TRUE(extension_->running());
}

}  // namespace
}  // namespace kavren::test
