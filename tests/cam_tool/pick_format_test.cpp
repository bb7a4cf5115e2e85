// The choice of camera format: the worked cases and the edges of the score.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pick_format.h"

namespace capture = kavren::capture;

namespace {

// Each range is a minimum and a maximum rate. The list may be empty, which is a case of its own
// below.
struct Fmt {
  int32_t w, h;
  std::vector<capture::FrameRateRange> ranges;
};

// A device made of these formats, behind a driver that is never asked anything.
class NoDriver final : public capture::DeviceDriver {
  kavren::core::Ref<capture::Error> open_input() override { return nullptr; }
  bool accepts_session() override { return true; }
  bool accepts_output() override { return true; }
  bool lock_for_configuration() override { return true; }
  void start(capture::Session*, capture::VideoDataOutput*, const capture::StreamSettings&) override {}
  void stop() override {}
};

// The formats keep their order, so an index into a case's list is also the index into the device's
// formats.
kavren::core::Ref<capture::Device> device_with(const std::vector<Fmt>& formats) {
  capture::Device::Attributes a;
  for (const auto& f : formats) a.formats.push_back(capture::Format::make(f.w, f.h, f.ranges));
  return capture::Device::make(std::move(a), std::make_shared<NoDriver>());
}

struct Case {
  const char* what;
  std::vector<Fmt> formats;
  int32_t w, h, fps;
  int chosen;  // index into formats, -1 for none
  // The rate expected back: the chosen format's own rate, not the requested one, and 0 when
  // nothing is chosen or fps is 0.
  double rate;
};

TEST(PickFormat, ChoosesBySizeAndRateAsScored) {
  // Two cases traced: 1280x720 at 60 skips the exact size, which stops at 30, for 1920x1080, which
  // reaches 60. At 120 no format is fast enough, so size picks the second one, and its rate is the
  // highest maximum over its ranges, 30 rather than 25.
  const std::vector<Case> cases = {
      {"exact size wins", {{640, 480, {{30, 30}}}, {1280, 720, {{30, 30}}}, {1920, 1080, {{1, 60}}}},
       1280, 720, 30, 1, 30},
      {"reaching the rate outweighs the size", {{1280, 720, {{30, 30}}}, {1920, 1080, {{60, 60}}}},
       1280, 720, 60, 1, 60},
      {"no format reaches 60: size decides, rate is the format's",
       {{1280, 720, {{30, 30}}}, {1920, 1080, {{30, 30}}}}, 1920, 1080, 60, 1, 30},
      {"29.97 reaches 30", {{1280, 720, {{29.97, 29.97}}}, {640, 480, {{60, 60}}}}, 1280, 720, 30, 0,
       29.97},
      {"fps 0: by size alone, rate 0", {{640, 480, {{5, 5}}}, {1280, 720, {{30, 30}}}}, 1280, 720, 0,
       1, 0},
      {"above every maximum: by size, the chosen maximum",
       {{640, 480, {{15, 15}}}, {1280, 720, {{10, 25}, {30, 30}}}}, 1280, 720, 120, 1, 30},
      {"width 0: nothing wins", {{640, 480, {{30, 30}}}, {1280, 720, {{30, 30}}}}, 0, 720, 30, -1, 0},
      {"width and height 0, fps 0", {{640, 480, {{30, 30}}}}, 0, 0, 0, -1, 0},
      {"equal scores keep the earlier", {{1280, 720, {{30, 30}}}, {1280, 720, {{30, 30}}}}, 1280, 720,
       30, 0, 30},
      {"a format without ranges pays the rate penalty", {{1280, 720, {}}, {1920, 1080, {{30, 30}}}},
       1280, 720, 30, 1, 30},
      {"no formats", {}, 1280, 720, 30, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = device_with(c.formats);
    // No case expects -1, so a call that left the rate unwritten would show up, even where no
    // format is chosen.
    double rate = -1;
    capture::Format* chosen = pick_format(device.get(), c.w, c.h, c.fps, &rate);
    if (c.chosen < 0) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      // The comparison is by pointer, not by size and rate. Only this tells the two identical
      // formats of the equal-scores case apart.
      EXPECT_EQ(chosen, device->formats()[static_cast<size_t>(c.chosen)].get());
    }
    EXPECT_DOUBLE_EQ(rate, c.rate);
    // The rate pointer is optional: passing null must be accepted and must not change the choice.
    EXPECT_EQ(pick_format(device.get(), c.w, c.h, c.fps, nullptr), chosen);
  }
}

}  // namespace
