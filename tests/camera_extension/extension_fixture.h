// The camera extension published on the in-process camera service, with the hand-moved clock, a
// log sink and a record of what the two streams tell their clients.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kavren/cmio/hardware.h"
#include "kavren/cmio/inprocess_testing.h"
#include "kavren/core/log.h"
#include "kavren/core/number.h"
#include "kavren/core/test_clock.h"
#include "kr_provider_source.h"

namespace cmio = kavren::cmio;
namespace kc = kavren::core;
namespace km = kavren::media;
namespace klog = kavren::log;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

// One frame the source stream sent.
struct SentFrame {
  kc::Ref<km::PixelBuffer> image;
  km::Time duration;
  km::Time presentation;
  uint64_t host_time_ns;
};

class ExtensionFixture : public ::testing::Test {
 private:
  // First, so that they outlive the sink and the observers that write them.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<SentFrame> sent_;
  std::vector<int64_t> notified_;
  std::vector<cmio::ScheduledOutput> confirmed_;

 protected:
  void SetUp() override {
    ps = KRProviderSource::init();
    dev = ps->dev();
    cmio::start_service(ps->provider());
    cmio::testing::StreamObserver source_observer;
    source_observer.sent = [this](km::SampleBuffer* s, uint32_t, uint64_t host_ns) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({kc::Ref<km::PixelBuffer>::retain(s->image_buffer()), s->timing().duration,
                       s->timing().presentation, host_ns});
    };
    source_observer.properties_changed = [this](const kc::Dictionary* states) {
      const auto* state = states->get_as<cmio::PropertyState>(cmio::kPropertyStreamActiveFormatIndex);
      const auto* index = state != nullptr ? kc::cast<kc::Number>(state->value()) : nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      notified_.push_back(index != nullptr ? index->int64_value() : -100);
    };
    cmio::testing::observe_stream(dev->source()->stream(), source_observer);
    cmio::testing::StreamObserver sink_observer;
    sink_observer.scheduled_output = [this](const cmio::ScheduledOutput& o) {
      std::lock_guard<std::mutex> lock(mutex_);
      confirmed_.push_back(o);
    };
    cmio::testing::observe_stream(dev->sink()->stream(), sink_observer);
  }

  void TearDown() override {
    dev->q()->sync([] {});
    cmio::testing::reset_service();
  }

  // Runs what the device queue and the service's queue have to do now, hop by hop, until consume
  // requests stop being issued (the rest waits on the clock).
  void settle() {
    uint64_t before = UINT64_MAX;
    for (int still = 0; still < 2;) {
      dev->q()->sync([] {});
      cmio::testing::drain();
      const uint64_t now = requests();
      still = now == before ? still + 1 : 0;
      before = now;
    }
    dev->q()->sync([] {});
  }

  // Moves the clock and lets the work that became due run.
  void advance(uint64_t ns) {
    clock.advance(ns);
    settle();
  }

  uint64_t requests() const { return cmio::testing::consume_requests(dev->sink()->stream()->object_id()); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<SentFrame> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<int64_t> notified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
  }
  std::vector<cmio::ScheduledOutput> confirmed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmed_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    sent_.clear();
    notified_.clear();
    confirmed_.clear();
  }

  // A picture of one colour (bytes blue, green, red, alpha), and a sample buffer carrying one.
  static kc::Ref<km::PixelBuffer> picture(int32_t w, int32_t h, uint32_t bgra_word = 0xFF3060C0) {
    auto p = km::PixelBuffer::make(w, h);
    p->lock(km::kLockReadWrite);
    for (int32_t y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(p->base_address() + y * p->bytes_per_row());
      std::fill(row, row + w, bgra_word);
    }
    p->unlock(km::kLockReadWrite);
    return p;
  }
  static kc::Ref<km::SampleBuffer> sample(km::PixelBuffer* image) {
    auto description = km::FormatDescription::make_for_image(image);
    return km::SampleBuffer::make_ready(image, description.get(),
                                        {km::make_time(1, 30), km::host_time_now(), km::kTimeInvalid});
  }

  // Sets stream properties as an application would.
  static void set_index(KRStreamSource* s, int64_t index) {
    auto p = cmio::StreamProperties::make(nullptr);
    p->set(cmio::kPropertyStreamActiveFormatIndex, kc::Number::make(index).get());
    EXPECT_TRUE(s->set_stream_properties(p.get(), nullptr));
  }
  static void set_duration(KRStreamSource* s, const km::Time& t) {
    auto p = cmio::StreamProperties::make(nullptr);
    p->set(cmio::kPropertyStreamFrameDuration, km::time_to_dictionary(t).get());
    EXPECT_TRUE(s->set_stream_properties(p.get(), nullptr));
  }

  kc::TestClock clock;  // before everything that reads time
  klog::ScopedSink sink_{[this](const klog::Record& r) {
    if (r.category == "camera") {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back((r.level == klog::Level::kError ? "error: " : "") + r.message);
    }
  }};
  std::shared_ptr<KRProviderSource> ps;
  KRDeviceSource* dev = nullptr;
};
