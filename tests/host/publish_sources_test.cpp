// kavren_publish's sources without a camera: raw frame sizes and conversions, whole frames from a
// file or a pipe, EXIF orientation, and still pictures decoded from PNG and JPEG files.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <libyuv.h>

#include "frame_reader.h"
#include "orientation.h"
#include "picture_files.h"
#include "raw_video.h"
#include "shm_layout.h"
#include "still_picture.h"

namespace kavren::publish {
namespace {

using test::write_jpeg;
using test::write_png;

// The sizes ffmpeg's rawvideo muxer writes (av_image_get_buffer_size with alignment 1).
TEST(RawVideo, FrameSizesAreFfmpegs) {
  // Chroma is counted in whole pairs, so odd sizes round up. A 5x3 yuv420p frame has 15 luma bytes
  // and two chroma planes of 3x2, 15 + 12 = 27. The same size in yuyv422 has rows of three 4-byte
  // pairs, 3 * 12 = 36.
  struct Case {
    const char* name;
    int32_t w, h;
    size_t bytes;
  } cases[] = {
      {"bgra", 1280, 720, 3'686'400}, {"rgba", 3, 1, 12},         {"rgb24", 5, 3, 45},
      {"yuv420p", 1280, 720, 1'382'400}, {"yuv420p", 5, 3, 27},  {"nv12", 5, 3, 27},
      {"nv12", 1, 1, 3},              {"yuyv422", 1280, 720, 1'843'200}, {"yuyv422", 5, 3, 36},
      {"bgra", 3840, 2160, 33'177'600},
  };
  for (const Case& c : cases) {
    // The lookup gives an optional, so a name it does not know must stop the test before the
    // dereferences below.
    const auto format = raw_format_named(c.name);
    ASSERT_TRUE(format) << c.name;
    EXPECT_EQ(raw_frame_bytes(*format, c.w, c.h), c.bytes) << c.name << " " << c.w << "x" << c.h;
    EXPECT_STREQ(raw_format_name(*format), c.name);
  }
  // Names match exactly: another case, an empty name and the mere beginning of "rgb24" are all
  // refused.
  for (const char* unknown : {"BGRA", "yuv444p", "", "rgb"}) EXPECT_FALSE(raw_format_named(unknown)) << unknown;
}

// The packed RGB formats come out exact; every byte order is its own.
TEST(RawVideo, PackedRgbFormatsConvertExactly) {
  // Two pixels with a different value in every colour byte, so a swapped channel or a mixed-up
  // pixel shows. The arrays below hold the same two pixels in their own byte order.
  const uint8_t bgra[2 * 4] = {1, 2, 3, 255, 10, 20, 30, 255};
  const uint8_t rgba[2 * 4] = {3, 2, 1, 255, 30, 20, 10, 255};
  const uint8_t rgb24[2 * 3] = {3, 2, 1, 30, 20, 10};
  for (const auto& [name, frame] : {std::pair{"bgra", bgra}, std::pair{"rgba", rgba}, std::pair{"rgb24", rgb24}}) {
    // The buffer starts at zero and rgb24 carries no alpha, so the 255 expected in bytes 3 and 7
    // has to come from the conversion.
    uint8_t out[8] = {};
    raw_frame_to_bgra(*raw_format_named(name), frame, 2, 1, out, 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(bgra, bgra + 8)) << name;
  }
}

// YUV frames made from a picture of flat 2x2-aligned blocks come back within the rounding of
// 8-bit studio-range YUV, odd sizes included (the last column and row have chroma of their own).
TEST(RawVideo, YuvFormatsComeBackWithinRounding) {
  // 7x5 gives chroma planes of 4x3, whose last column and row cover a single pixel column and row.
  for (const auto& [w, h] : {std::pair{64, 32}, std::pair{7, 5}}) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
        // Integer division gives the four pixels of a 2x2 block one number, so averaging their
        // chroma loses nothing. The casts below wrap modulo 256 to spread the colours: block 37
        // gives blue 259 -> 3, green 531 -> 19 and red 1173 -> 149.
        const int block = (x / 2) * 37 + (y / 2) * 91;
        p[0] = uint8_t(block * 7), p[1] = uint8_t(block * 13 + 50), p[2] = uint8_t(block * 29 + 100), p[3] = 255;
      }
    }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // For 7x5 that is 35 + 2 * 12 = 59 bytes for both 4:2:0 layouts, and 16 * 5 = 80 for the
    // packed one.
    std::vector<uint8_t> i420(size_t(w) * h + 2 * size_t(cw) * ch), nv12(i420.size()), yuy2(size_t(cw) * 4 * h);
    // The planes lie back to back without padding: for 7x5, U begins at byte 35 and V at byte 47.
    libyuv::ARGBToI420(bgra.data(), w * 4, i420.data(), w, &i420[size_t(w) * h], cw,
                       &i420[size_t(w) * h + size_t(cw) * ch], cw, w, h);
    // NV12 keeps U and V interleaved in one plane, so its chroma stride is twice the chroma width,
    // 8 bytes for a width of 7.
    libyuv::ARGBToNV12(bgra.data(), w * 4, nv12.data(), w, &nv12[size_t(w) * h], cw * 2, w, h);
    libyuv::ARGBToYUY2(bgra.data(), w * 4, yuy2.data(), cw * 4, w, h);
    for (const auto& [name, frame] : {std::pair{"yuv420p", &i420}, std::pair{"nv12", &nv12}, std::pair{"yuyv422", &yuy2}}) {
      // Ties the sizes worked out here to raw_frame_bytes; a mismatch stops the test before the
      // conversion could read past the frame.
      ASSERT_EQ(frame->size(), raw_frame_bytes(*raw_format_named(name), w, h));
      std::vector<uint8_t> out(bgra.size());
      raw_frame_to_bgra(*raw_format_named(name), frame->data(), w, h, out.data(), w * 4);
      int worst = 0;
      // The difference is taken over every byte, alpha included, so one bad pixel at an edge is
      // enough to fail.
      for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - bgra[i]));
      EXPECT_LE(worst, 4) << name << " " << w << "x" << h;
    }
  }
}

// Gives each test a new folder of its own, removed with its contents afterwards. The aliases below
// let test suites with different names share it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavren-publish-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

using FrameReaderTest = TempDir;

// With 5-byte frames the 12 bytes split into "abcde", "fghij" and a rest of two. Frame borders do
// not line up with the writes, so the reader has to gather a frame from several reads.
TEST_F(FrameReaderTest, WholeFramesThenTheEndOrAShortFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Two frames written in pieces of other sizes, then half a frame.
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  ASSERT_EQ(write(fds[1], "efghij", 6), 6);
  ASSERT_EQ(write(fds[1], "kl", 2), 2);
  // The write end must be closed before reading: otherwise the third read would wait for more
  // bytes instead of meeting the end of the input. The 12 bytes fit in the pipe's buffer, so
  // writing needs no reader yet.
  close(fds[1]);
  FrameReader reader(fds[0], 5, false, [] { return false; });
  uint8_t frame[5];
  ASSERT_EQ(reader.read(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(std::string(frame, frame + 5), "abcde");
  ASSERT_EQ(reader.read(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(std::string(frame, frame + 5), "fghij");
  EXPECT_EQ(reader.read(frame), FrameReader::Result::kShortFrame);
  EXPECT_EQ(reader.partial_bytes(), 2u);
  // The broken third frame is not counted.
  EXPECT_EQ(reader.frames(), 2u);
  close(fds[0]);

  const int fd = open(file("two", "0123456789").c_str(), O_RDONLY);
  // Ten bytes are exactly two frames, so the end falls on a frame border and is reported as kEnd,
  // not as a short frame.
  FrameReader whole(fd, 5, false, [] { return false; });
  EXPECT_EQ(whole.read(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(whole.read(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(whole.read(frame), FrameReader::Result::kEnd);
  close(fd);
}

TEST_F(FrameReaderTest, ALoopedFileStartsAgainAndAnEmptyOneEnds) {
  const int fd = open(file("two", "0123456789").c_str(), O_RDONLY);
  FrameReader reader(fd, 5, true, [] { return false; });
  uint8_t frame[5];
  std::string seen;
  // Five reads of a two-frame file pass its end twice, so a second restart is covered as well as
  // the first.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(reader.read(frame), FrameReader::Result::kFrame);
    seen += std::string(frame, frame + 5) + " ";
  }
  EXPECT_EQ(seen, "01234 56789 01234 56789 01234 ");
  close(fd);

  const int empty = open(file("empty", "").c_str(), O_RDONLY);
  FrameReader none(empty, 5, true, [] { return false; });
  // Looping must not turn an empty file into an endless search for a first byte.
  EXPECT_EQ(none.read(frame), FrameReader::Result::kEnd);
  close(empty);

  const int odd = open(file("odd", "0123456").c_str(), O_RDONLY);  // a short frame at the end of every pass
  // Looping is on, yet the two bytes left after the first frame are reported as a short frame;
  // they are not joined to the start of the next pass.
  FrameReader short_end(odd, 5, true, [] { return false; });
  EXPECT_EQ(short_end.read(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(short_end.read(frame), FrameReader::Result::kShortFrame);
  close(odd);
}

// An APP1 payload with one IFD entry; `orientation_type` and `count` as the entry states them.
std::string exif(bool little, uint16_t value, uint16_t orientation_type = 3, uint32_t count = 1) {
  // Braces build a string of exactly two chars, so zero bytes are kept. 0x0112 becomes 12 01 in
  // little-endian order and 01 12 in big-endian order.
  auto u16 = [&](uint16_t v) { return little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)}; };
  auto u32 = [&](uint32_t v) { return little ? u16(uint16_t(v)) + u16(uint16_t(v >> 16)) : u16(uint16_t(v >> 16)) + u16(uint16_t(v)); };
  // The 8-byte TIFF header: byte-order mark, the number 42, and the offset of the first IFD.
  // Offsets count from this header, so 8 means directly behind it.
  std::string tiff = std::string(little ? "II" : "MM") + u16(42) + u32(8);
  tiff += u16(2);                                                       // two entries
  tiff += u16(0x010F) + u16(2) + u32(4) + u32(0);                       // Make, skipped
  // A SHORT fills the first two bytes of the 4-byte value field in either byte order; the zero
  // after it is padding.
  tiff += u16(0x0112) + u16(orientation_type) + u32(count) + u16(value) + u16(0);
  // The offset of the next IFD, zero for none.
  tiff += u32(0);
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop.
  return std::string("Exif\0\0", 6) + tiff;
}

int orientation_of(const std::string& app1) {
  return exif_orientation(reinterpret_cast<const uint8_t*>(app1.data()), app1.size());
}

TEST(Orientation, ReadFromExifInBothByteOrders) {
  for (bool little : {true, false}) {
    for (uint16_t v = 1; v <= 8; ++v) EXPECT_EQ(orientation_of(exif(little, v)), v) << little << " " << v;
    // Values outside 1 to 8 count as upright.
    EXPECT_EQ(orientation_of(exif(little, 9)), 1);
    EXPECT_EQ(orientation_of(exif(little, 0)), 1);
    EXPECT_EQ(orientation_of(exif(little, 6, 4)), 1);     // a LONG is not the tag's type
    EXPECT_EQ(orientation_of(exif(little, 6, 3, 2)), 1);  // two values
  }
}

// Every cut of a valid segment, and offsets that point outside it, read as upright.
TEST(Orientation, BrokenSegmentsReadAsUpright) {
  const std::string good = exif(true, 6);
  // The segment is 44 bytes long and its last four are the next IFD's offset, which the
  // orientation does not need. The longest cut, 39 bytes, lacks the last byte of the orientation
  // entry, and even that must read as 1.
  for (size_t n = 0; n < good.size() - 4; ++n) EXPECT_EQ(orientation_of(good.substr(0, n)), 1) << n;
  std::string far = good;
  // Six bytes of identifier and four of the header come first, so byte 10 is the low byte of the
  // IFD offset. It now says 240 in a TIFF part of 38 bytes.
  far[10] = char(0xF0);  // IFD offset beyond the end
  EXPECT_EQ(orientation_of(far), 1);
  std::string many = good;
  // Bytes 14 and 15 hold the entry count, directly behind the identifier and the header.
  many[14] = char(0xFF), many[15] = char(0xFF);  // 65535 entries announced
  EXPECT_EQ(orientation_of(many), 6);            // found before the entries run out
  // The bytes stop before the IFD offset.
  EXPECT_EQ(orientation_of(std::string("Exif\0\0MM\0\x2A", 10)), 1);
  EXPECT_EQ(orientation_of(std::string("JFIF\0\0II*\0\x08\0\0\0", 14)), 1);
}

// The stored picture 3 wide and 2 high, each pixel numbered in its blue byte:
//   0 1 2
//   3 4 5
// and how it must look once upright, per the EXIF definition of each orientation.
TEST(Orientation, EachOrientationTurnsThePictureUpright) {
  BgraPicture stored{std::vector<uint8_t>(3 * 2 * 4, 255), 3, 2};
  // Pixels are four bytes with blue first; the other bytes stay 255.
  for (int i = 0; i < 6; ++i) stored.pixels[size_t(i) * 4] = uint8_t(i);
  // Orientations 5 to 8 swap width and height. For 6 the picture turns a quarter clockwise: the
  // left column, read from the bottom, becomes the top row, giving the rows 3 0, 4 1 and 5 2.
  struct Case {
    int orientation;
    int w, h;
    std::vector<int> seen;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const Case& c : cases) {
    const BgraPicture out = upright(stored, c.orientation);
    ASSERT_EQ(out.width, c.w) << c.orientation;
    ASSERT_EQ(out.height, c.h) << c.orientation;
    std::vector<int> seen;
    for (size_t i = 0; i < out.pixels.size(); i += 4) seen.push_back(out.pixels[i]);
    EXPECT_EQ(seen, c.seen) << "orientation " << c.orientation;
  }
}

using StillPictureTest = TempDir;

TEST_F(StillPictureTest, PngAndJpegAsTheyAreAndAPortraitPhotoTurnedUpright) {
  const test::BlockPicture picture(96, 64);
  const std::string png = dir_ + "/p.png", jpeg = dir_ + "/p.jpg", turned = dir_ + "/t.jpg";
  ASSERT_TRUE(write_png(png, picture.pixels, 96, 64));
  ASSERT_TRUE(write_jpeg(jpeg, picture.pixels, 96, 64, 1));
  ASSERT_TRUE(write_jpeg(turned, picture.pixels, 96, 64, 6));

  const StillPicture p = load_still_picture(png);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.picture.width, 96);
  // PNG is lossless, so the pixels must be equal; the JPEG pictures are compared with a tolerance.
  EXPECT_EQ(p.picture.pixels, picture.pixels);
  const StillPicture j = load_still_picture(jpeg);
  ASSERT_EQ(j.error, "");
  EXPECT_LE(picture.difference(j.picture.pixels, 96, 64), test::kJpegTolerance);
  const StillPicture t = load_still_picture(turned);
  ASSERT_EQ(t.error, "");
  // The sides are swapped, as the 96x64 picture was stored with orientation 6.
  EXPECT_EQ(t.picture.width, 64);
  EXPECT_EQ(t.picture.height, 96);
  EXPECT_EQ(t.note, "turned upright (EXIF orientation 6)");
  // Orientation 8 turns a quarter counter-clockwise and so undoes 6, which allows a comparison
  // with the picture as it was written.
  EXPECT_LE(picture.difference(upright(t.picture, 8).pixels, 96, 64), test::kJpegTolerance)
      << "turning it back a quarter gives the stored picture";
}

TEST_F(StillPictureTest, FilesThatAreNoPictureAreRefusedWithTheReason) {
  const test::BlockPicture picture(32, 32);
  ASSERT_TRUE(write_jpeg(dir_ + "/whole.jpg", picture.pixels, 32, 32, 1));
  ASSERT_TRUE(write_png(dir_ + "/whole.png", picture.pixels, 32, 32));
  const std::string jpeg = test::read_file(dir_ + "/whole.jpg"), png = test::read_file(dir_ + "/whole.png");
  // `unreadable` separates a path that gives no file to read from a file whose bytes are not a
  // usable picture. The three bytes of head.jpg are already enough for the message to speak of a
  // JPEG.
  struct Case {
    std::string path;
    bool unreadable;
    std::string error_has;
  } cases[] = {
      {dir_ + "/none.png", true, "No such file or directory"},
      {dir_, true, "not a regular file"},
      {file("text.png", "hello"), false, "neither a PNG nor a JPEG picture"},
      {file("cut.jpg", jpeg.substr(0, jpeg.size() / 2)), false, "not a readable JPEG"},
      {file("cut.png", png.substr(0, png.size() / 2)), false, "not a readable PNG"},
      {file("head.jpg", jpeg.substr(0, 3)), false, "not a readable JPEG"},
  };
  for (const Case& c : cases) {
    const StillPicture s = load_still_picture(c.path);
    EXPECT_EQ(s.unreadable, c.unreadable) << c.path;
    EXPECT_NE(s.error.find(c.error_has), std::string::npos) << c.path << ": " << s.error;
    // A decode that fails halfway must not hand over the part it had.
    EXPECT_TRUE(s.picture.pixels.empty()) << c.path;
  }
}

// A picture with more pixels than the largest frame keeps its aspect within the budget.
TEST(StillPicture, LargePicturesAreFittedIntoTheLargestFrame) {
  // The budget is 3840 * 2160 = 8294400 pixels, whatever the shape. 4032x3024 scales by
  // sqrt(8294400 / 12192768), about 0.8248, to 3325x2494 after rounding down, which is 8292550
  // pixels. In the one-pixel-high case the height must stay 1 and not round down to 0.
  struct Case {
    int32_t w, h, fit_w, fit_h;
  } cases[] = {{3840, 2160, 3840, 2160}, {1, 1, 1, 1}, {4032, 3024, 3325, 2494},
               {3024, 4032, 2494, 3325}, {8294401, 1, 8294400, 1}, {7680, 4320, 3840, 2160}};
  for (const Case& c : cases) {
    int32_t w = 0, h = 0;
    fit_frame(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.fit_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.fit_h) << c.w << "x" << c.h;
    EXPECT_TRUE(shm::frame_fits(w, h));
  }
}

}  // namespace
}  // namespace kavren::publish
