// The camera extension in its own process on a private PipeWire with WirePlumber, for the tests
// that open it with kavren_view processes and feed it with plain PipeWire producers. The extension
// runs from a copy of its folder whose trusted-clients file lists the test feeder and the camera
// tool; a copy of the feeder elsewhere is another program, and foreign.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "pipewire_instance.h"
#include "test_picture.h"

namespace kavren::test {

// A stats line of kavren_view.
struct Stats {
  long frames = 0;
  std::string size;
  uint32_t center = 0;
  uint64_t hash = 0;
};

inline std::vector<Stats> all_stats(const std::string& out) {
  std::vector<Stats> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Stats s;
    char size[32] = {};
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str(), "stats frames=%ld fps=%*f size=%31s latency_ms=%*s center=%x hash=%llx", &s.frames,
                    size, &s.center, &hash) == 4) {
      s.size = size;
      s.hash = hash;
      found.push_back(s);
    }
  }
  return found;
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kBlue = 0xFF3366CC;
constexpr uint32_t kRed = 0xFFCC3333;

// The feeder's options for a picture of one colour, after the given ones.
inline std::vector<std::string> solid(uint32_t colour, std::vector<std::string> options = {}) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", colour);
  options.insert(options.end(), {"--solid", hex});
  return options;
}

class CameraOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pw_.ok()) << pw_.error();
    const std::filesystem::path folder = std::filesystem::path(pw_.root()) / "extension";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KAVREN_EXTENSION_PROGRAM, folder / "kavren_camera_extension");
    std::ofstream(folder / "trusted-clients") << "com.kavren.client.cam " << KAVREN_TEST_FEEDER << "\n"
                                              << "com.kavren.client.cam " << KAVREN_CAM << "\n";
    foreign_feeder_ = (std::filesystem::path(pw_.root()) / "foreign_feeder").string();
    std::filesystem::copy_file(KAVREN_TEST_FEEDER, foreign_feeder_);
    const std::string notify_path = pw_.root() + "/notify";
    notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    notify_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    extension_ = ChildProcess::start({(folder / "kavren_camera_extension").string()}, {"NOTIFY_SOCKET=" + notify_path});
    ASSERT_TRUE(extension_);
    ASSERT_TRUE(eventually([&] { return count(extension_->err(), "camera published") == 1; }))
        << extension_->err() << pw_.logs();
  }

  std::unique_ptr<ChildProcess> view(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KAVREN_VIEW);
    return ChildProcess::start(args);
  }
  std::unique_ptr<ChildProcess> feed(std::vector<std::string> args, bool foreign = false) {
    args.insert(args.begin(), foreign ? foreign_feeder_ : std::string(KAVREN_TEST_FEEDER));
    return ChildProcess::start(args);
  }

  // Waits for a stats line, printed after this call, that satisfies the condition.
  static bool next_stats(ChildProcess& viewer, const std::function<bool(const Stats&)>& condition) {
    const size_t seen = all_stats(viewer.out()).size();
    return eventually([&] {
      auto stats = all_stats(viewer.out());
      for (size_t i = seen; i < stats.size(); ++i) {
        if (condition(stats[i])) return true;
      }
      return false;
    });
  }
  static long frames(ChildProcess& viewer) {
    auto stats = all_stats(viewer.out());
    return stats.empty() ? 0 : stats.back().frames;
  }
  // Waits until the viewer has received `more` further frames.
  static bool keeps_receiving(ChildProcess& viewer, long more) {
    const long start = frames(viewer);
    return next_stats(viewer, [&](const Stats& s) { return s.frames >= start + more; });
  }

  void TearDown() override {
    if (notify_ >= 0) close(notify_);
  }
  // The datagrams the extension sent to its notify socket so far.
  std::vector<std::string> notifications() {
    char text[256];
    ssize_t n;
    while ((n = recv(notify_, text, sizeof text, MSG_DONTWAIT)) > 0) received_.emplace_back(text, size_t(n));
    return received_;
  }

  kavren::test::PipeWireInstance pw_;
  int notify_ = -1;
  std::vector<std::string> received_;
  std::string foreign_feeder_;
  std::unique_ptr<ChildProcess> extension_;
};

}  // namespace kavren::test
