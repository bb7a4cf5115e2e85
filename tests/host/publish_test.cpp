// kavren_publish refusing what it cannot show: every failure with its line on standard error and
// its own exit code, nothing left running and no region left behind. No camera is needed; the
// tool, when one was started, finds no PipeWire server in the empty runtime folder it is given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "process.h"

namespace kavren::test {
namespace {

// One run of the program and what it must leave behind. The exit codes tell the kinds of failure
// apart: 2 for the arguments, 3 for the format, 4 for the size, 5 for a file that is not there, 6
// for a short frame and 7 for a file that is no picture.
struct Case {
  const char* what;
  std::vector<std::string> args;  // REGION stands for the region's name
  std::string input;              // written to standard input, then closed
  int exit_code;
  std::string error;              // a line of standard error ("" for none)
  std::string output;             // a line of standard output ("" for none)
};

// Provides the folder that the cases take their paths from, with an empty run folder inside it for
// XDG_RUNTIME_DIR.
class PublishRefuses : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavren-publish-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/run");
    // Named like a PNG but holding text, so the refusal has to come from the content and not from
    // the name.
    std::ofstream(dir_ + "/text.png") << "not a picture\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PublishRefuses, EachFailureWithItsMessageAndExitCode) {
  // One 8x8 frame at four bytes per pixel, 256 bytes. The cases that send it name no pixel format
  // and so rely on the default having that size.
  const std::string frame(8 * 8 * 4, '\x40');
  // The short last frame sends 256 + 100 bytes: the first frame is complete and the second breaks
  // off, hence "100 of its 256 bytes". 3841x2160 is 8296560 pixels, just above the 8294400
  // allowed.
  const Case cases[] = {
      {"unknown format", {"--input", "-", "--pixel-format", "yuv444p", "--size", "8x8"}, "", 3,
       "kavren_publish: unknown pixel format \"yuv444p\" (known: bgra, rgba, rgb24, yuv420p, nv12, yuyv422)\n", ""},
      {"size 0", {"--input", "-", "--size", "0x8"}, "", 4,
       "kavren_publish: size 0x8 does not fit a frame (1x1 up to 3840x2160 pixels, any aspect)\n", ""},
      {"size above", {"--input", "-", "--size", "3841x2160"}, "", 4,
       "kavren_publish: size 3841x2160 does not fit a frame (1x1 up to 3840x2160 pixels, any aspect)\n", ""},
      {"no size", {"--input", "-"}, "", 2, "kavren_publish: --input needs the frames' --size WxH\n", ""},
      {"bad size", {"--input", "-", "--size", "8"}, "", 2, "kavren_publish: --size takes WxH, not \"8\"\n", ""},
      {"no file", {"--input", dir_ + "/none.raw", "--size", "8x8"}, "", 5,
       "kavren_publish: " + dir_ + "/none.raw: No such file or directory\n", ""},
      {"loop on a pipe", {"--input", "-", "--size", "8x8", "--loop"}, "", 2,
       "kavren_publish: --loop needs a regular file; standard input is not one\n", ""},
      {"seconds of a clip", {"--input", "-", "--size", "8x8", "--seconds", "3"}, "", 2,
       "kavren_publish: --input runs until its input ends; no --seconds\n", ""},
      {"two inputs", {"--input", "-", "--image", dir_ + "/text.png"}, "", 2,
       "kavren_publish: unknown option or a second input: --image\n", ""},
      {"no picture", {"--image", dir_ + "/text.png"}, "", 7,
       "kavren_publish: " + dir_ + "/text.png: neither a PNG nor a JPEG picture\n", ""},
      {"no picture file", {"--image", dir_ + "/none.png"}, "", 5,
       "kavren_publish: " + dir_ + "/none.png: No such file or directory\n", ""},
      {"short last frame", {"--input", "-", "--size", "8x8"}, frame + frame.substr(0, 100), 6,
       "kavren_publish: the input ended inside frame 2: 100 of its 256 bytes; nothing published from it\n",
       "stopped; kavren_cam exited with 0\n"},
      {"empty input", {"--input", "-", "--size", "8x8", "--pixel-format", "nv12"}, "", 0, "",
       "end of input after 0 frames\n"},
      {"whole frames", {"--input", "-", "--size", "8x8"}, frame + frame + frame, 0, "", "end of input after 3 frames\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case keeps one run's leftovers from being taken for another's.
    const std::string region = unique_shm_name("publish-cli");
    const ShmCleanup cleanup(region);
    std::vector<std::string> argv = {KAVREN_PUBLISH_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The region's name goes on the command line, which is also what the process search below
    // looks for.
    argv.insert(argv.end(), {"--name", region});
    auto publish = ChildProcess::start(argv, {"XDG_RUNTIME_DIR=" + dir_ + "/run"}, true);
    ASSERT_NE(publish, nullptr);
    publish->write_input(c.input);
    // Without this, a run that reads standard input would wait for more frames and never reach its
    // end. It comes after the write, so the whole input is there first.
    publish->close_input();
    ASSERT_TRUE(publish->wait()) << publish->err();
    EXPECT_EQ(publish->exit_code(), c.exit_code) << publish->err();
    // When no error is wanted, the search is for the program's own prefix and must find nothing;
    // other text on standard error does not fail the case. When one is wanted, the full line must
    // be there.
    const std::string error_wanted = c.error.empty() ? "kavren_publish:" : c.error;
    EXPECT_EQ(publish->err().find(error_wanted) != std::string::npos, !c.error.empty()) << publish->err();
    EXPECT_NE(publish->out().find(c.output), std::string::npos) << publish->out();
    // Checked after the program has ended, so a tool it had started must be gone by then too.
    EXPECT_EQ(processes_with_argument(region).size(), 0u);
    EXPECT_FALSE(shm_exists(region));
  }
}

// The name is the user's: a region that already exists is not touched.
TEST_F(PublishRefuses, ARegionNameInUse) {
  const std::string region = unique_shm_name("publish-taken");
  const ShmCleanup cleanup(region);
  // O_EXCL makes this fail if the name is already taken, so the region is certainly the one made
  // here.
  const int fd = shm_open(region.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Closing the descriptor does not remove the region; its name stays until it is unlinked.
  close(fd);
  // No input is named, so this run asks for the camera, and --seconds would bound it if it were
  // not refused.
  auto publish = ChildProcess::start({KAVREN_PUBLISH_PATH, "--seconds", "1", "--name", region},
                                     {"XDG_RUNTIME_DIR=" + dir_ + "/run"});
  ASSERT_TRUE(publish->wait());
  EXPECT_EQ(publish->exit_code(), 1);
  EXPECT_NE(publish->err().find("kavren_publish: shm_open(" + region + "): File exists"), std::string::npos)
      << publish->err();
  // The failing program must not unlink, while cleaning up, a region it did not create.
  EXPECT_TRUE(shm_exists(region));
  EXPECT_EQ(processes_with_argument(region).size(), 0u);
}

}  // namespace
}  // namespace kavren::test
