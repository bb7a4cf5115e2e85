// The loopback plug-in loaded in process with its device's IO started, as the daemon runs it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <kavren/hal/plugin_host.h>

#include "device_io.h"

namespace kavren::audiod {

class InProcessDeviceTest : public ::testing::Test {
 protected:
  static constexpr AudioObjectID kDevice = 3, kInputStream = 4, kOutputStream = 8;

  void SetUp() override {
    hal::PlugInHost::Options options;
    options.private_copy = true;
    std::string error;
    host_ = hal::PlugInHost::open(KAVREN_AUDIO_BUNDLE, options, &error);
    ASSERT_TRUE(host_) << error;
    ASSERT_EQ(host_->initialize(), 0);
    io_ = std::make_unique<DeviceIo>(host_->driver(), kDevice);
    ASSERT_TRUE(io_->start());
    // Every zero time stamp lies on one line of the device clock; cycles are placed on it.
    UInt64 seed = 0;
    host_->table().GetZeroTimeStamp(host_->driver(), kDevice, 1, &zero_sample_, &zero_host_, &seed);
  }
  void TearDown() override {
    if (io_) io_->stop();
  }

  // The host time of a device sample time at 48,000 Hz, on a timebase of 1/1.
  int64_t cycle_ns(int64_t sample_time) const {
    return static_cast<int64_t>(static_cast<double>(zero_host_) + (sample_time - zero_sample_) * 1e9 / 48000.0);
  }

  std::unique_ptr<hal::PlugInHost> host_;
  std::unique_ptr<DeviceIo> io_;
  Float64 zero_sample_ = 0;
  UInt64 zero_host_ = 0;
};

}  // namespace kavren::audiod
