// A served provider with one device of a source and a sink stream whose stream source records
// what the service asks of it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kavren/cmio/extension.h"
#include "kavren/cmio/hardware.h"
#include "kavren/cmio/inprocess_testing.h"

namespace cmio = kavren::cmio;
namespace kc = kavren::core;
namespace km = kavren::media;

// Stands in for a stream's implementation: it counts starts and stops and notes who asked. Tests
// steer it through `accept` and `start_ok`, which are atomic because the service may call in from
// another thread.
class RecordingStreamSource final : public cmio::StreamSource {
 public:
  kc::Ref<cmio::StreamProperties> stream_properties(const cmio::PropertySet&, kc::Ref<cmio::Error>*) override {
    return cmio::StreamProperties::make(nullptr);
  }
  bool set_stream_properties(const cmio::StreamProperties*, kc::Ref<cmio::Error>*) override { return true; }
  bool authorized_to_start_stream(cmio::Client* client) override {
    // Recorded before the answer is given, so a client that is turned away is noted too.
    last_client = client->signing_identifier();
    return accept;
  }
  bool start_stream(kc::Ref<cmio::Error>* error) override {
    // Counts attempts, not successes: a start refused through `start_ok` raises `starts` as well.
    ++starts;
    if (!start_ok) cmio::set_error(error, cmio::kStatusFailed, "refused");
    return start_ok;
  }
  bool stop_stream(kc::Ref<cmio::Error>*) override {
    ++stops;
    return true;
  }
  // The pointer is borrowed from `formats_` and stays valid as long as this object does. The array
  // is empty but not null.
  const kc::Array* formats() const override { return formats_.get(); }
  cmio::PropertySet available_properties() const override { return {}; }

  std::atomic<bool> accept{true};
  std::atomic<bool> start_ok{true};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::string last_client;  // written on the client queue, read after the call returned

 private:
  kc::Ref<kc::Array> formats_ = kc::Array::make();
};

// Lets in each client that connects and counts both ends of the connection, so a test can compare
// `connects` with `disconnects`.
class AcceptingProviderSource final : public cmio::ProviderSource {
 public:
  bool connect_client(cmio::Client*, kc::Ref<cmio::Error>*) override {
    ++connects;
    return true;
  }
  void disconnect_client(cmio::Client*) override { ++disconnects; }
  kc::Ref<cmio::ProviderProperties> provider_properties(const cmio::PropertySet&, kc::Ref<cmio::Error>*) override {
    return cmio::ProviderProperties::make(nullptr);
  }
  bool set_provider_properties(const cmio::ProviderProperties*, kc::Ref<cmio::Error>*) override { return true; }
  cmio::PropertySet available_properties() const override { return {}; }
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

// GoogleTest builds a new fixture object for each test, so the recording sources start with zero
// counters and default answers every time.
class CmioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = cmio::Provider::make(provider_source, nullptr);
    // The empty weak pointer gives the device no source object; the tests act on its streams
    // directly.
    device = cmio::Device::make("Test Camera", kc::Uuid::parse("11111111-2222-3333-4444-555555555555").get(), "",
                                std::weak_ptr<cmio::DeviceSource>());
    source = cmio::Stream::make("Out", kc::Uuid::parse("11111111-2222-3333-4444-555555555556").get(),
                                cmio::StreamDirection::kSource, cmio::StreamClockType::kHostTime, source_source);
    sink = cmio::Stream::make("In", kc::Uuid::parse("11111111-2222-3333-4444-555555555557").get(),
                              cmio::StreamDirection::kSink, cmio::StreamClockType::kHostTime, sink_source);
    // The tree is built from the leaves up, and the service starts last so that it finds the
    // device with both streams in place. The asserts end SetUp early if an add is refused, before
    // anything is served.
    ASSERT_TRUE(device->add_stream(source.get(), nullptr));
    ASSERT_TRUE(device->add_stream(sink.get(), nullptr));
    ASSERT_TRUE(provider->add_device(device.get(), nullptr));
    cmio::start_service(provider.get());
  }
  // The service is shared by the whole process, so it is reset here to keep one test's provider,
  // clients and settings out of the next.
  void TearDown() override { cmio::testing::reset_service(); }

  // A ready sample buffer with a w x h picture.
  static kc::Ref<km::SampleBuffer> sample(int32_t w, int32_t h) {
    // Each call makes its own image and takes the current host time, so two samples of equal size
    // are still distinct objects and can be told apart by address.
    auto image = km::PixelBuffer::make(w, h);
    auto description = km::FormatDescription::make_for_image(image.get());
    return km::SampleBuffer::make_ready(image.get(), description.get(),
                                        {km::make_time(1, 30), km::host_time_now(), km::kTimeInvalid});
  }

  // Created with the fixture object, before SetUp runs, because SetUp hands these to the provider
  // and streams. The fixture keeps its own references so tests can change answers and read
  // counters while the service runs.
  std::shared_ptr<AcceptingProviderSource> provider_source = std::make_shared<AcceptingProviderSource>();
  std::shared_ptr<RecordingStreamSource> source_source = std::make_shared<RecordingStreamSource>();
  std::shared_ptr<RecordingStreamSource> sink_source = std::make_shared<RecordingStreamSource>();
  kc::Ref<cmio::Provider> provider;
  kc::Ref<cmio::Device> device;
  kc::Ref<cmio::Stream> source;
  kc::Ref<cmio::Stream> sink;
};
