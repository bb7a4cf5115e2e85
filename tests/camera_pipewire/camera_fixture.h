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

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "eventually.h"
#include "pipewire_instance.h"
#include "test_picture.h"
#include "viewer_output.h"

namespace kavren::test {

// When a test feeder with --frames queued its last frame (its "sent N at T" line), 0 before that.
inline uint64_t last_sent_at(const std::string& feeder_out) {
  const size_t at = feeder_out.find("sent ");
  unsigned long long ns = 0;
  return at != std::string::npos && std::sscanf(feeder_out.c_str() + at, "sent %*d at %llu", &ns) == 1 ? ns : 0;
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

  // A viewer; it always reports the frames' colour changes (--colours).
  std::unique_ptr<ChildProcess> view(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {KAVREN_VIEW, "--colours"});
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

  // The node a process made (found through its client's pid), "" while it has none.
  std::string node_of(pid_t pid) const {
    const nlohmann::json dump = nlohmann::json::parse(pw_.tool({"pw-dump"}), nullptr, false);
    if (!dump.is_array()) return "";
    const auto text = [](const nlohmann::json& value) {
      return value.is_string() ? value.get<std::string>() : value.is_number() ? std::to_string(value.get<long>()) : "";
    };
    std::string client;
    for (const auto& object : dump) {
      if (object.value("type", "") == "PipeWire:Interface:Client" &&
          text(object["info"]["props"].value("pipewire.sec.pid", nlohmann::json())) == std::to_string(pid)) {
        client = std::to_string(object.value("id", 0));
      }
    }
    for (const auto& object : dump) {
      if (object.value("type", "") == "PipeWire:Interface:Node" && !client.empty() &&
          text(object["info"]["props"].value("client.id", nlohmann::json())) == client) {
        return std::to_string(object.value("id", 0));
      }
    }
    return "";
  }
  // The id of the node with that description, "" when there is none.
  std::string node_described(const std::string& description) const {
    const nlohmann::json dump = nlohmann::json::parse(pw_.tool({"pw-dump"}), nullptr, false);
    if (!dump.is_array()) return "";
    for (const auto& object : dump) {
      if (object.value("type", "") == "PipeWire:Interface:Node" &&
          object["info"]["props"].value("node.description", "") == description) {
        return std::to_string(object.value("id", 0));
      }
    }
    return "";
  }
  // Whether the server has logged a link from node `out` to node `in` that failed to agree on a
  // format.
  bool negotiation_failed(const std::string& out, const std::string& in) const {
    std::istringstream lines(pw_.logs());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("link_update_state()] (" + out + ".") != std::string::npos &&
          line.find(" -> " + in + ".") != std::string::npos && line.find("-> error (") != std::string::npos) {
        return true;
      }
    }
    return false;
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
