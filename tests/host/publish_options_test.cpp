// kavren_publish's command line: the defaults, every option, the sizes each source may take, and
// each refusal with its exit code. (The refusals as the user meets them: publish_test.cpp.)
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_stamp.h"

namespace kavren::publish {
namespace {

std::string last_error;  // what the last parse printed

// Runs parse_options as main would, with the arguments after the program name, and keeps what it
// wrote to stderr in last_error. Each call replaces that text, so check it before parsing again.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kavren_publish");
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not be added to or reallocated from
  // here until parsing is done.
  for (std::string& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer, as main's argv does; the count passed below comes from
  // args and leaves it out.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStderr();
  Parsed parsed = parse_options(int(args.size()), argv.data());
  last_error = ::testing::internal::GetCapturedStderr();
  return parsed;
}

TEST(PublishOptions, TheTestPictureByDefault) {
  const Parsed p = parse({});
  // Fatal on failure, because the checks below dereference the options.
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.exit_code, kExitOk);
  EXPECT_EQ(p.options->source, Source::kBars);
  EXPECT_EQ(p.options->width, 1280);
  EXPECT_EQ(p.options->height, 720);
  EXPECT_EQ(p.options->fps, 30);
  EXPECT_EQ(p.options->seconds, 0);
  EXPECT_FALSE(p.options->portrait);
  EXPECT_EQ(p.options->cam, "");
  EXPECT_EQ(p.options->name, "");
  EXPECT_EQ(last_error, "");
}

TEST(PublishOptions, EveryOptionIsTaken) {
  // 240 is the highest rate accepted, and 2.5 shows that seconds may be fractional while the rate
  // may not.
  Parsed p = parse({"--size", "640x480", "--portrait", "--fps", "240", "--seconds", "2.5", "--cam", "/x/cam",
                    "--name", "/region"});
  ASSERT_TRUE(p.options) << last_error;
  EXPECT_EQ(p.options->width, 480);  // portrait: the longer side upright
  EXPECT_EQ(p.options->height, 640);
  EXPECT_TRUE(p.options->portrait);
  EXPECT_EQ(p.options->fps, 240);
  EXPECT_EQ(p.options->seconds, 2.5);
  EXPECT_EQ(p.options->cam, "/x/cam");
  EXPECT_EQ(p.options->name, "/region");

  // Both --pixel-format and --loop are accepted only together with --input, so they need a parse
  // of their own.
  p = parse({"--input", "clip.raw", "--size", "1x1", "--pixel-format", "nv12", "--loop"});
  ASSERT_TRUE(p.options) << last_error;
  EXPECT_EQ(p.options->source, Source::kInput);
  EXPECT_EQ(p.options->path, "clip.raw");
  EXPECT_EQ(p.options->format, RawFormat::kNV12);
  EXPECT_TRUE(p.options->loop);
  EXPECT_EQ(p.options->width, 1);

  // An explicit zero for --seconds is accepted with a still picture; a negative number is refused
  // in the table below.
  p = parse({"--image", "photo.jpg", "--seconds", "0"});
  ASSERT_TRUE(p.options) << last_error;
  EXPECT_EQ(p.options->source, Source::kImage);
  EXPECT_EQ(p.options->path, "photo.jpg");
}

// The largest frame in any aspect; the test picture at least as wide as its publish stamp.
TEST(PublishOptions, SizesFromTheStampToTheLargestFrame) {
  // Taken from the constant so that the boundary cases follow the stamp if its width changes.
  const std::string stamp = std::to_string(host::kStampPixels);
  // The upper limit is on the pixel count, not on either side: 3840 * 2160 = 8294400, so a single
  // row of 8294400 pixels just fits.
  for (const std::string& size : {stamp + "x1", std::string("3840x2160"), std::string("2160x3840"),
                                  std::string("8294400x1")}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(parse({"--size", size}).options) << last_error;
  }
  // Each size is just past a limit, apart from the last: one pixel narrower than the stamp, one
  // row too many, one pixel too many. The last multiplies to 2^60, which is 0 in 32 bits, so a
  // pixel count computed that narrowly would let it through.
  for (const std::string& size : {std::to_string(host::kStampPixels - 1) + "x1", std::string("3840x2161"),
                                  std::string("8294401x1"), std::string("1073741824x1073741824")}) {
    SCOPED_TRACE(size);
    const Parsed p = parse({"--size", size});
    EXPECT_FALSE(p.options);
    // A well-formed size that does not fit has its own exit code; text that is not WxH is a usage
    // error instead.
    EXPECT_EQ(p.exit_code, kExitSize);
  }
  EXPECT_TRUE(parse({"--input", "-", "--size", "1x1"}).options) << "raw frames need no stamp";
}

TEST(PublishOptions, RefusalsWithTheirExitCodeAndMessage) {
  // Each row holds the arguments after the program name, the expected exit code, and the first
  // line of the message without its "kavren_publish: " prefix. Rows that break one rule supply
  // whatever the other rules ask for: the p010 row gives a valid --size, so that the pixel format
  // is what gets refused.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--fps"}, kExitUsage, "unknown option or missing value: --fps"},
      {{"--what", "1"}, kExitUsage, "unknown option or a second input: --what"},
      {{"--image", "a.png", "--input", "-"}, kExitUsage, "unknown option or a second input: --input"},
      {{"--fps", "0"}, kExitUsage, "--fps takes 1 to 240"},
      {{"--fps", "241"}, kExitUsage, "--fps takes 1 to 240"},
      {{"--fps", "30.5"}, kExitUsage, "--fps takes 1 to 240"},
      {{"--seconds", "-1"}, kExitUsage, "--seconds takes a number of seconds"},
      {{"--seconds", "nan"}, kExitUsage, "--seconds takes a number of seconds"},
      {{"--seconds", "2s"}, kExitUsage, "--seconds takes a number of seconds"},
      {{"--size", "640"}, kExitUsage, "--size takes WxH, not \"640\""},
      {{"--size", "-640x480"}, kExitUsage, "--size takes WxH, not \"-640x480\""},
      {{"--size", "99999999999x1"}, kExitUsage, "--size takes WxH, not \"99999999999x1\""},
      {{"--image", "a.png", "--portrait"}, kExitUsage, "--portrait is for the test picture only"},
      {{"--loop"}, kExitUsage, "--loop is for --input only"},
      {{"--input", "-", "--size", "8x8", "--seconds", "1"}, kExitUsage,
       "--input runs until its input ends; no --seconds"},
      {{"--pixel-format", "nv12"}, kExitUsage, "--pixel-format is for --input only"},
      {{"--image", "a.png", "--size", "8x8"}, kExitUsage, "--image shows the picture at its own size; no --size"},
      {{"--input", "-"}, kExitUsage, "--input needs the frames' --size WxH"},
      {{"--input", "-", "--size", "8x8", "--pixel-format", "p010"}, kExitPixelFormat,
       "unknown pixel format \"p010\" (known: " + std::string(raw_format_names()) + ")"},
      {{"--input", "-", "--size", "0x8"}, kExitSize,
       "size 0x8 does not fit a frame (1x1 up to 3840x2160 pixels, any aspect)"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since all rows share the checks below.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.exit_code, c.code);
    // Only the text up to the first newline is compared, because the usage help may follow it.
    EXPECT_EQ(last_error.substr(0, last_error.find('\n')), "kavren_publish: " + c.message);
    // Checks both directions: usage errors print the help, while a refused size or pixel format
    // must leave it out.
    EXPECT_EQ(last_error.find("usage: kavren_publish") != std::string::npos, c.code == kExitUsage) << last_error;
  }
}

}  // namespace
}  // namespace kavren::publish
