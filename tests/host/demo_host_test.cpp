// The demo host's command line, and its choice of camera from what a kavren_cam (here a script
// printing a chosen list) lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera_choice.h"
#include "kavren_ids.h"
#include "options.h"

namespace kavren::demo {
namespace {

// Checks how parse_options reads a command line and how choose_camera picks from the JSON that a
// camera program's list command prints. parse() builds an argument array like the one main gets,
// so the option tests name only the arguments that matter. The camera tests write a small shell
// script into a temporary folder, hand its path to choose_camera, and compare the id, name and
// error that come back.
std::optional<Options> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kavren_demo_host");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(int(args.size()), argv.data());
}

TEST(DemoHostOptions, DefaultsFindTheProgramsBesideIt) {
  const auto o = parse({});
  ASSERT_TRUE(o);
  // The defaults depend on where the running program lies, here the test itself. For a test at
  // /b/tests/t, the camera program's path has to begin with /b.
  const std::string here = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(std::filesystem::path(o->cam).filename(), "kavren_cam");
  EXPECT_EQ(o->cam.rfind(std::filesystem::path(here).parent_path().string(), 0), 0u) << o->cam;
  EXPECT_EQ(std::filesystem::path(o->sysext).filename(), "libkavren_sysext.so.1");
  EXPECT_EQ(o->extension, kCameraExtensionBundleId);
  EXPECT_EQ(o->camera_id, "");
  EXPECT_EQ(o->camera_name, "");
  EXPECT_EQ(o->events, "");
  EXPECT_EQ(o->width, 1920);
  EXPECT_EQ(o->height, 1080);
  EXPECT_EQ(o->fps, 30);
  EXPECT_EQ(o->landscape, 6);
  EXPECT_EQ(o->pause, 4);
}

TEST(DemoHostOptions, EveryOptionIsTaken) {
  // 3840x2160, 120 and 604800 are the largest values taken; the next test has 121 and 604801
  // refused. A phase may be 0 or a fraction, and the four are given in the order landscape,
  // portrait, pause, processed.
  const auto o = parse({"--cam", "/x/cam", "--sysext", "/x/lib.so", "--extension", "a.b", "--camera", "id0",
                        "--camera-name", "Desk Cam", "--events", "/x/ev", "--size", "3840x2160", "--fps", "120",
                        "--phases", "0,1.5,2,604800"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->cam, "/x/cam");
  EXPECT_EQ(o->sysext, "/x/lib.so");
  EXPECT_EQ(o->extension, "a.b");
  EXPECT_EQ(o->camera_id, "id0");
  EXPECT_EQ(o->camera_name, "Desk Cam");
  EXPECT_EQ(o->events, "/x/ev");
  EXPECT_EQ(o->width, 3840);
  EXPECT_EQ(o->height, 2160);
  EXPECT_EQ(o->fps, 120);
  EXPECT_EQ(o->landscape, 0);
  EXPECT_EQ(o->portrait, 1.5);
  EXPECT_EQ(o->pause, 2);
  EXPECT_EQ(o->processed, 604800);
}

TEST(DemoHostOptions, BadCommandLinesPrintTheUsage) {
  // Each entry breaks one rule. In 640x3841 a side is too long, while in 3840x3840 both sides pass
  // and only the product, 14745600 against 8294400 pixels, is too large. nan needs a case of its
  // own because it compares false with both limits of a range.
  const std::vector<std::vector<std::string>> bad = {
      {"--unknown"}, {"--cam"}, {"--size", "640"}, {"--size", "15x480"}, {"--size", "640x3841"},
      {"--size", "3840x3840"},  // more pixels than the largest frame
      {"--size", "640x480x2"}, {"--size", "x480"}, {"--fps", "0"}, {"--fps", "121"}, {"--fps", "30fps"},
      {"--fps", ""}, {"--phases", "1,2,3"}, {"--phases", "1,2,3,4,5"}, {"--phases", "1,2,-3,4"},
      {"--phases", "1,2,3,604801"}, {"--phases", "1,2,nan,4"}, {"--phases", "1;2;3;4"}, {"--phases", "1,2,3,4x"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ::testing::internal::CaptureStderr();
    // A failed EXPECT goes on, so the capture started above is ended in each round.
    EXPECT_FALSE(parse(args));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("usage: kavren_demo_host", 0), 0u);
  }
}

// A kavren_cam whose `list` prints `out` and ends with `code`.
class CameraChoiceTest : public ::testing::Test {
 protected:
  // mkdtemp writes the name it chose over the X's inside folder_, so later uses of folder_ mean
  // the real folder.
  void SetUp() override { ASSERT_NE(mkdtemp(folder_.data()), nullptr); }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string cam_listing(const std::string& out, int code = 0) {
    const std::string path = folder_ + "/kavren_cam";
    // The quoted END keeps the shell from expanding anything in the listing. A first argument
    // other than list ends the script with 9, so a wrong command shows up as a failed list.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = list ] || exit 9\ncat <<'END'\n" << out << "\nEND\nexit " << code
                        << "\n";
    chmod(path.c_str(), 0700);
    return path;
  }

  std::string folder_ = ::testing::TempDir() + "demo_host_test_XXXXXX";
};

constexpr char kTwoCameras[] =
    R"({"auth":"authorized","cams":[{"id":"usb-1","model":"M","name":"Desk Cam"},)"
    R"({"id":"usb-2","model":"M","name":"Room Cam"}],"kavren":true,"ok":1})";

// An id goes before a name, and with neither the first entry is taken. The name returned is the
// listed one: usb-1 asked for together with Room Cam gives Desk Cam.
TEST_F(CameraChoiceTest, ByIdThenByNameThenTheFirst) {
  const std::string cam = cam_listing(kTwoCameras);
  const struct {
    const char *id, *name, *chosen_id, *chosen_name;
  } cases[] = {
      {"", "", "usb-1", "Desk Cam"},
      {"usb-2", "", "usb-2", "Room Cam"},
      {"", "Room Cam", "usb-2", "Room Cam"},
      {"usb-1", "Room Cam", "usb-1", "Desk Cam"},  // the id wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.name);
    const CameraChoice choice = choose_camera(cam, c.id, c.name);
    EXPECT_EQ(choice.id, c.chosen_id);
    EXPECT_EQ(choice.name, c.chosen_name);
    EXPECT_EQ(choice.error, "");
  }
}

TEST_F(CameraChoiceTest, NoneWithTheReason) {
  const std::string missing = folder_ + "/no_such_cam";
  // In "list fails" the script prints a good list but ends with 3, so the exit code decides before
  // the output does.
  const struct {
    const char* what;
    std::string listing;
    int code;
    std::string id, name, error;
  } cases[] = {
      {"camera not listed by id", kTwoCameras, 0, "usb-9", "", "camera usb-9 is not listed"},
      {"camera not listed by name", kTwoCameras, 0, "", "Hall Cam", "camera Hall Cam is not listed"},
      {"no camera", R"({"auth":"authorized","cams":[],"kavren":false,"ok":1})", 0, "", "", "no camera is listed"},
      {"list fails", kTwoCameras, 3, "", "", "<cam> list did not succeed"},
      {"no JSON", "cameras: none", 0, "", "", "kavren_cam list printed no camera list"},
      {"no list", R"({"cams":{"id":"usb-1"}})", 0, "", "", "kavren_cam list printed no camera list"},
      // Entries that are no cameras, or whose members are no text, are passed over.
      {"odd entries", R"({"cams":[1,"usb-1",[],{"id":7,"name":"Desk Cam"},{"name":"Room Cam"}]})", 0, "", "",
       "no camera is listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cam = cam_listing(c.listing, c.code);
    const CameraChoice choice = choose_camera(cam, c.id, c.name);
    EXPECT_EQ(choice.id, "");
    std::string error = c.error;
    // <cam> stands for the script's path, which is known only once cam_listing has written it.
    if (error.rfind("<cam>", 0) == 0) error.replace(0, 5, cam);
    EXPECT_EQ(choice.error, error);
  }
  // A program that does not exist gives the same message as one whose list fails.
  EXPECT_EQ(choose_camera(missing, "", "").error, missing + " list did not succeed");
}

}  // namespace
}  // namespace kavren::demo
