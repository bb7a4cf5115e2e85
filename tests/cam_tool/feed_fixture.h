// The feed command in this process: a real region the host library made and the tool mapped, the
// in-process camera service with (when a test starts it) the real camera extension, the scripted
// camera permission, the hand-moved clock in auto-advance (each pause of the loop moves it), and
// the tool's standard error readable while the test runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "feed_loop.h"
#include "kavren/cmio/hardware.h"
#include "kavren/cmio/inprocess_testing.h"
#include "kavren/core/test_clock.h"
#include "kavren/media/sample_buffer.h"
#include "kr_provider_source.h"
#include "tool_fixture.h"

namespace kavren::test {

inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;

// Standard error goes to a file while this lives; text() reads what was written so far, also from
// other threads.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The tool's own lines, each with its line feed (the platform's log lines are left out).
  std::string tool_lines() const {
    std::string all, out, line;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) all.append(buf, size_t(n));
    std::istringstream in(all);
    while (std::getline(in, line)) {
      if (line.rfind("[kavren_cam] ", 0) == 0) out += line + "\n";
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// How many times `part` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FeedTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    capture::scripted::set_authorization_status(capture::kAuthorizationAuthorized);
  }
  void TearDown() override {
    loop_.reset();
    if (dev) dev->q()->sync([] {});
    cmio::testing::reset_service();
    ps.reset();
    ToolTest::TearDown();
  }

  // The camera extension, published on the in-process service as the camera service would.
  void start_extension() {
    ps = KRProviderSource::init();
    dev = ps->dev();
    cmio::start_service(ps->provider());
    cmio::testing::StreamObserver sink;
    sink.scheduled_output = [this](const cmio::ScheduledOutput&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++confirmed_;
    };
    cmio::testing::observe_stream(dev->sink()->stream(), sink);
  }
  // Buffers the extension confirmed as consumed.
  int confirmed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmed_;
  }

  // Lets the extension and the service run what became due, until consume requests stop coming.
  void settle() {
    if (!dev) {
      cmio::testing::drain();
      return;
    }
    const cmio::ObjectID sink = dev->sink()->stream()->object_id();
    for (uint64_t before = UINT64_MAX, still = 0; still < 2;) {
      dev->q()->sync([] {});
      cmio::testing::drain();
      const uint64_t now = cmio::testing::consume_requests(sink);
      still = now == before ? still + 1 : 0;
      before = now;
    }
    dev->q()->sync([] {});
  }

  // The loop as cmd_feed runs it on its region, made at the first use (it starts reading at the
  // counter as it stands then). restart_loop() begins a new one, as a new command would.
  FeedLoop& loop() {
    if (g_shm == nullptr) {
      EXPECT_TRUE(open_shm(name_.c_str()));
    }
    if (!loop_) loop_ = std::make_unique<FeedLoop>();
    return *loop_;
  }
  void restart_loop() {
    if (loop_) loop_->end();
    loop_.reset();
  }
  // Runs passes (each followed by what the extension has to do) until the condition holds; false
  // when it still does not after max_passes.
  template <class Condition>
  bool run_until(Condition condition, int max_passes = 5000) {
    for (int i = 0; i < max_passes; ++i) {
      if (condition()) return true;
      EXPECT_TRUE(loop().pass());
      settle();
    }
    return condition();
  }
  void run_passes(int n) {
    run_until([] { return false; }, n);
  }
  bool run_until_connected() {
    return run_until([&] { return loop().connected(); });
  }
  // Runs until the loop has taken the newest frame (sent or dropped it).
  bool run_until_taken(uint32_t taken_before) {
    return run_until([&] { return loop().sent() + loop().dropped() > taken_before; });
  }
  uint32_t taken() { return loop().sent() + loop().dropped(); }

  // A BGRA frame whose every pixel tells its stamp and place: blue = stamp, green = x, red = y.
  static std::vector<uint8_t> frame(int32_t w, int32_t h, uint8_t stamp) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = stamp, p[1] = uint8_t(x), p[2] = uint8_t(y), p[3] = 0xFF;
      }
    }
    return px;
  }
  // Publishes frame(w, h, stamp); false when the region refuses it (the caller asserts).
  [[nodiscard]] bool publish(int32_t w, int32_t h, uint8_t stamp) {
    const auto px = frame(w, h, stamp);
    return host_->publish(px.data(), w, h, size_t(w) * 4);
  }
  // True when the image holds exactly the frame with that stamp.
  static bool holds(media::PixelBuffer* image, int32_t w, int32_t h, uint8_t stamp) {
    if (image == nullptr || image->width() != w || image->height() != h) return false;
    const auto want = frame(w, h, stamp);
    image->lock(media::kLockReadOnly);
    bool same = true;
    for (int32_t y = 0; y < h && same; ++y) {
      same = std::memcmp(image->base_address() + size_t(y) * image->bytes_per_row(), &want[size_t(y) * w * 4],
                         size_t(w) * 4) == 0;
    }
    image->unlock(media::kLockReadOnly);
    return same;
  }

  std::string lines() const { return err_.tool_lines(); }
  double clock_seconds() const { return double(clock.now_ns()) / 1e9; }

  core::TestClock clock{[] {
    core::TestClock::Options options;
    options.auto_advance = true;
    return options;
  }()};
  StderrCapture err_;
  std::shared_ptr<KRProviderSource> ps;
  KRDeviceSource* dev = nullptr;

 private:
  std::unique_ptr<FeedLoop> loop_;
  std::mutex mutex_;
  int confirmed_ = 0;
};

}  // namespace kavren::test
