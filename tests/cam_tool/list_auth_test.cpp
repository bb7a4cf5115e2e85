// list and auth against the scripted capture back end: the JSON objects and their types, the
// virtual camera left out, the type lists by system version, and the permission prompt.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "camera_identity.h"
#include "commands.h"
#include "kavren/capture/scripted.h"
#include "kavren/core/test_clock.h"
#include "kavren_ids.h"
#include "tool_fixture.h"

namespace capture = kavren::capture;
namespace scripted = kavren::capture::scripted;
using capture::DeviceType;
using nlohmann::json;

namespace {

// Runs a command and returns its one line of standard output, parsed.
json run_json(int (*command)()) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(command(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // For output that isn't empty, this holds only if the first newline is also the last byte, so a
  // second line and a missing terminator both fail.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // exactly one line
  return json::parse(out);
}

class ListAuth : public ::testing::Test {
 protected:
  // The scripted back end is reached through free functions, so cameras, status and prompt count
  // outlive a test. Resetting here keeps the tests independent of their order.
  void SetUp() override { scripted::reset(); }
};

TEST_F(ListAuth, ListLeavesOutTheVirtualCameraAndFillsAbsentStrings) {
  scripted::set_authorization_status(capture::kAuthorizationDenied);
  scripted::add_camera({.unique_id = "cam-1", .localized_name = "Desk Cam", .model_id = "UVC 1"});
  // Only the name matches here and only the unique id matches on the next camera. Neither may
  // appear in the list, so one match is enough to leave a camera out.
  scripted::add_camera({.unique_id = "other-uid", .localized_name = kavren::kCameraDeviceName});
  scripted::add_camera({.unique_id = kavren::kCameraDeviceUID, .localized_name = "Renamed"});
  scripted::add_camera({.unique_id = "cam-2", .localized_name = "No Model",
                        .type = DeviceType::kExternal});
  scripted::add_camera({.type = DeviceType::kContinuityCamera});  // no strings at all
  // This type is searched for only before system version 14. The external and Continuity cameras
  // above do appear in the result, so the newer type list is in force and this one isn't found.
  scripted::add_camera({.unique_id = "old-type", .type = DeviceType::kExternalUnknown});

  const json out = run_json(cmd_list);
  // The JSON library treats 1.0 and 1 as equal, so the type needs its own check.
  EXPECT_TRUE(out["ok"].is_number_integer());
  EXPECT_EQ(out["ok"], 1);
  EXPECT_TRUE(out["kavren"].is_boolean());
  EXPECT_EQ(out["kavren"], true);
  EXPECT_EQ(out["auth"], "denied");
  EXPECT_EQ(out["cams"], json::parse(R"([
      {"id": "cam-1", "name": "Desk Cam", "model": "UVC 1"},
      {"id": "cam-2", "name": "No Model", "model": ""},
      {"id": "", "name": "", "model": ""}])"));
  // The four keys are ok, kavren, auth and cams; an additional key would fail here.
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(scripted::prompts_shown(), 0);  // list never asks
}

TEST_F(ListAuth, ListWithoutCamerasOrWithOnlyOurs) {
  json out = run_json(cmd_list);
  EXPECT_EQ(out["cams"], json::array());
  EXPECT_EQ(out["kavren"], false);
  EXPECT_EQ(out["auth"], "notDetermined");

  // Our own camera turns the kavren flag on but still leaves cams as an empty array, not null.
  scripted::add_camera({.unique_id = kavren::kCameraDeviceUID, .localized_name = kavren::kCameraDeviceName});
  out = run_json(cmd_list);
  EXPECT_EQ(out["cams"], json::array());
  EXPECT_EQ(out["kavren"], true);
}

TEST_F(ListAuth, TypeListFollowsTheSystemVersion) {
  const std::vector<DeviceType> since14 = {DeviceType::kBuiltInWideAngleCamera, DeviceType::kExternal,
                                           DeviceType::kContinuityCamera};
  const std::vector<DeviceType> before14 = {DeviceType::kBuiltInWideAngleCamera,
                                            DeviceType::kExternalUnknown};
  // 13.6.9 and 14.0.0 lie on either side of the switch. A high minor and patch number must not
  // lift 13 into the newer list.
  const struct {
    int major, minor, patch;
    std::vector<DeviceType> types;
  } cases[] = {{13, 6, 9, before14}, {14, 0, 0, since14}, {15, 1, 0, since14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    scripted::set_os_version(c.major, c.minor, c.patch);
    // The returned object is not needed. The command is run so that the back end records which
    // types it was asked for, and these are then compared in order.
    run_json(cmd_list);
    EXPECT_EQ(scripted::last_discovery_types(), c.types);
  }
}

TEST_F(ListAuth, PermissionWords) {
  // Values outside 0 to 3 fall back to "notDetermined", shown by 4 just above the range and -1
  // just below it.
  const std::pair<int32_t, const char*> words[] = {
      {0, "notDetermined"}, {1, "restricted"}, {2, "denied"}, {3, "authorized"}, {4, "notDetermined"},
      {-1, "notDetermined"}};
  for (const auto& [status, word] : words) EXPECT_STREQ(permission_word(status), word);
}

TEST_F(ListAuth, AuthReportsADecidedStatusWithoutAPrompt) {
  for (int32_t status : {1, 2, 3}) {
    scripted::set_authorization_status(status);
    const json out = run_json(cmd_auth);
    // Comparing whole objects also rules out additional keys. Status 2, for instance, must give
    // exactly ok 1 and auth "denied".
    EXPECT_EQ(out, json({{"ok", 1}, {"auth", permission_word(status)}}));
  }
  EXPECT_EQ(scripted::prompts_shown(), 0);
}

TEST_F(ListAuth, AuthWaitsForTheAnswerOnTheHandMovedClock) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    // SetUp runs once for both rounds. Without this reset the second round would begin with the
    // first round's prompt already counted, and the wait below relies on a count of 1.
    scripted::reset();
    kavren::core::TestClock clock;  // not moved: the answer must end the wait
    const uint64_t start = clock.now_ns();
    testing::internal::CaptureStdout();
    // The command blocks until the prompt is answered, so it runs on its own thread while this one
    // plays the user.
    auto done = std::async(std::launch::async, cmd_auth);
    // Both conditions matter: the prompt is up, and something is waiting on the clock. The answer
    // therefore reaches a command that is already waiting.
    ASSERT_TRUE(kavren::test::eventually([&] { return scripted::prompts_shown() == 1 && clock.pending() > 0; }));
    scripted::answer_prompt(granted);
    // Getting the result first means the command has finished writing before the captured output
    // is read.
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(json::parse(testing::internal::GetCapturedStdout())["auth"],
              granted ? "authorized" : "denied");
    EXPECT_EQ(clock.now_ns(), start);
  }
}

TEST_F(ListAuth, AuthGivesUpAfter120SecondsWhenNobodyAnswers) {
  kavren::core::TestClock::Options options;
  // The clock moves itself forward, so the command can run on this thread and the two minutes cost
  // no real time.
  options.auto_advance = true;
  kavren::core::TestClock clock(options);
  const uint64_t start = clock.now_ns();
  const json out = run_json(cmd_auth);
  EXPECT_EQ(out["auth"], "notDetermined");
  EXPECT_EQ(clock.now_ns() - start, 120'000'000'000u);
  EXPECT_EQ(scripted::prompts_shown(), 1);
  // The command has already returned, so whatever the answer signals has to outlive the call to
  // cmd_auth.
  scripted::answer_prompt(true);  // a late answer signals a semaphore nobody waits on
}

}  // namespace
