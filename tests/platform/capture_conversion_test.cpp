// The PipeWire capture back end's own logic without a server: what a camera's EnumFormat
// parameters offer, and each camera picture format turned into BGRA, or refused when broken.
#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <string>
#include <vector>

#include "camera_formats.h"
#include "frame_converter.h"
#include "test_pattern.h"
#include "test_pictures.h"

namespace pw = kavren::capture::pipewire;
using pw::PixelKind;

namespace {

// The byte counts in the expected messages follow from this size: a YUY2 row is 160 * 2 = 320
// bytes, and an NV12 picture is 160 * 120 = 19,200 bytes of luma plus half as many of chroma,
// 28,800.
constexpr int32_t kW = 160, kH = 120;

// The block gets a pointer into p.bytes, so the picture has to outlive each use of the frame. w
// and h state the agreed size, which may differ from what the bytes hold.
pw::CameraFrame one_block(PixelKind kind, const kavren::test::Picture& p, int32_t w = kW, int32_t h = kH) {
  return {kind, w, h, {{p.bytes.data(), p.bytes.size(), p.stride}}, 1};
}

// Converts into rows padded beyond the picture, as pool buffers are.
struct Converted {
  // Empty when the frame was converted, else the reason it was refused.
  std::string why;
  std::vector<uint8_t> pixels;
  // 640 bytes of pixels and 64 of padding, 704 in all. Code that took rows to be packed would put
  // the second row 64 bytes too early and the picture check would fail.
  static constexpr int32_t kStride = kW * 4 + 64;
};
Converted convert(const pw::CameraFrame& frame) {
  Converted c;
  c.pixels.assign(size_t(Converted::kStride) * kH, 0);
  // New for each frame, so nothing left by an earlier conversion can help a later one.
  std::vector<uint8_t> scratch;
  c.why = pw::convert_frame(frame, c.pixels.data(), Converted::kStride, scratch);
  return c;
}

TEST(CaptureConversion, EveryCameraFormatBecomesTheSameBgraPicture) {
  struct Case {
    const char* format;
    PixelKind kind;
    int tolerance;  // the rounding of the format's colour conversion
  };
  // The RGB formats only need their bytes moved, so their colours must come out exactly; the YUV
  // formats and MJPEG pass through rounding and may be off by up to 4.
  for (const Case& c : {Case{"bgra", PixelKind::kBGRA, 0}, Case{"bgrx", PixelKind::kBGRx, 0},
                        Case{"rgb", PixelKind::kRGB, 0}, Case{"yuy2", PixelKind::kYUY2, 4},
                        Case{"uyvy", PixelKind::kUYVY, 4}, Case{"nv12", PixelKind::kNV12, 4},
                        Case{"i420", PixelKind::kI420, 4}, Case{"mjpeg", PixelKind::kMJPEG, 4}}) {
    SCOPED_TRACE(c.format);
    const auto picture = kavren::test::bars_picture(c.format, kW, kH);
    const Converted out = convert(one_block(c.kind, picture));
    ASSERT_EQ(out.why, "");
    EXPECT_TRUE(kavren::test::shows_bars(out.pixels.data(), kW, kH, Converted::kStride, c.tolerance));
  }
}

TEST(CaptureConversion, PlanarFramesMayComeInOnePlanePerBlock) {
  const auto nv12 = kavren::test::bars_picture("nv12", kW, kH);
  const size_t luma = size_t(kW) * kH;
  // Luma is the first 19,200 bytes and the interleaved chroma the remaining 9,600, both in rows of
  // 160 bytes. Each is given as its own block, so the chroma has to be taken from the second one
  // and not looked for behind the end of the first. The closing 2 is the number of blocks.
  const pw::CameraFrame split{PixelKind::kNV12, kW, kH,
                              {{nv12.bytes.data(), luma, kW}, {nv12.bytes.data() + luma, nv12.bytes.size() - luma, kW}},
                              2};
  const Converted out = convert(split);
  ASSERT_EQ(out.why, "");
  EXPECT_TRUE(kavren::test::shows_bars(out.pixels.data(), kW, kH, Converted::kStride, 4));
}

TEST(CaptureConversion, BrokenFramesAreRefusedWithTheirReason) {
  // Takes the picture by value, so the whole one stays intact for the other cases.
  auto cut = [](kavren::test::Picture p, size_t keep) {
    p.bytes.resize(keep);
    return p;
  };
  const auto yuy2 = kavren::test::bars_picture("yuy2", kW, kH);
  const auto nv12 = kavren::test::bars_picture("nv12", kW, kH);
  const auto jpeg = kavren::test::bars_picture("mjpeg", kW, kH);
  auto padded = jpeg;  // cameras may pad a whole picture with zeros: accepted
  padded.bytes.resize(jpeg.bytes.size() + 100, 0);
  auto garbage = jpeg;
  // Keeps the length of a real picture but holds no JPEG marker, so decoding has to find the
  // fault.
  garbage.bytes.assign(jpeg.bytes.size(), 0x5A);
  // A sound JPEG that one_block still announces as 160x120, so the size in its own header is what
  // contradicts the agreement.
  const auto other_size = kavren::test::bars_picture("mjpeg", 320, 240);
  auto narrow = yuy2;
  // The bytes are all there; only the stated stride of 160 falls short of the 320 that two bytes
  // per pixel need.
  narrow.stride = kW;  // rows shorter than the width needs
  const size_t jpeg_size = jpeg.bytes.size();

  struct Case {
    const char* what;
    pw::CameraFrame frame;
    std::string why;
  };
  // Named variables and not temporaries, because the frames in the table point into their bytes
  // until the loop is done.
  const kavren::test::Picture short_yuy2 = cut(yuy2, yuy2.bytes.size() - 1);
  const kavren::test::Picture short_nv12 = cut(nv12, nv12.bytes.size() - 1);
  const kavren::test::Picture half_jpeg = cut(jpeg, jpeg_size / 2);
  // One byte is enough to be refused: 38,399 of 320 * 120 = 38,400 for YUY2, and 28,799 of 28,800
  // for NV12.
  const std::vector<Case> cases = {
      {"packed frame one byte short", one_block(PixelKind::kYUY2, short_yuy2),
       "camera frame of 38399 bytes is shorter than its 120 rows of 320 bytes"},
      {"rows shorter than the width", one_block(PixelKind::kYUY2, narrow),
       "camera frame rows of 160 bytes are shorter than 320"},
      {"planes one byte short", one_block(PixelKind::kNV12, short_nv12),
       "camera frame of 28799 bytes is shorter than the 28800 bytes of its planes"},
      {"MJPEG cut in half", one_block(PixelKind::kMJPEG, half_jpeg),
       "corrupt MJPEG frame of " + std::to_string(jpeg_size / 2) + " bytes"},
      {"MJPEG of noise", one_block(PixelKind::kMJPEG, garbage),
       "corrupt MJPEG frame of " + std::to_string(jpeg_size) + " bytes"},
      {"MJPEG of another size", one_block(PixelKind::kMJPEG, other_size), "MJPEG frame of 320x240 where 160x120 was agreed"},
      {"MJPEG padded after its end", one_block(PixelKind::kMJPEG, padded), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.frame).why, c.why);
  }
}

// An EnumFormat parameter as cameras publish them.
struct ParamBuilder {
  // The builder keeps a pointer to this buffer, and finished parameters lie inside it. Do not copy
  // or move the object, and keep it alive while a parameter is read. The buffer is declared first
  // because the initialiser of b uses it.
  uint8_t buffer[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
};

TEST(CaptureFormats, RangesBecomeCommonSizesAndListsStayAsTheyAre) {
  // A range choice takes its values as default, minimum, maximum, hence 640x480 before the smaller
  // 600x400.
  const spa_rectangle sizes[] = {{640, 480}, {600, 400}, {1280, 720}};
  const spa_fraction rates[] = {{30, 1}, {1, 1}, {60, 1}};
  ParamBuilder raw;
  // An enum choice starts with its default, so YUY2 stands there twice and counts towards the 4,
  // yet must be offered once. GRAY8 has no matching kind and must yield no offer.
  const spa_pod* range = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &raw.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_GRAY8, SPA_VIDEO_FORMAT_NV12),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&sizes[0], &sizes[1], &sizes[2]), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rates[0], &rates[1], &rates[2])));
  const auto offers = pw::offers_from_param(range);
  std::vector<std::string> seen;
  for (const auto& o : offers) {
    const char* kind = o.kind == PixelKind::kYUY2 ? "YUY2" : o.kind == PixelKind::kNV12 ? "NV12" : "?";
    seen.push_back(std::string(kind) + " " + std::to_string(o.width) + "x" + std::to_string(o.height));
    EXPECT_EQ(o.max_rate(), 60);
  }
  // Two formats times four sizes, grouped by format. The upper bound belongs to the range, so
  // 1280x720 is in, and the default 640x480 appears once per format.
  EXPECT_EQ(seen, (std::vector<std::string>{"YUY2 640x480", "YUY2 800x600", "YUY2 960x540",
                                            "YUY2 1280x720", "NV12 640x480", "NV12 800x600", "NV12 960x540",
                                            "NV12 1280x720"}));  // 1024x768 is too tall

  const spa_rectangle hd{1280, 720};
  // The NTSC rate is both default and first entry of the list below, so three values make two
  // rates.
  const spa_fraction ntsc{30000, 1001}, fifteen{15, 1};
  ParamBuilder jpeg;
  const spa_pod* listed = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &jpeg.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&hd), SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_ENUM_Fraction(3, &ntsc, &ntsc, &fifteen)));
  const auto mjpeg = pw::offers_from_param(listed);
  ASSERT_EQ(mjpeg.size(), 1u);
  EXPECT_EQ(mjpeg[0].kind, PixelKind::kMJPEG);
  ASSERT_EQ(mjpeg[0].ranges.size(), 2u);
  EXPECT_NEAR(mjpeg[0].max_rate(), 29.97, 0.001);
  // 30000/1001 is about 29.97003, not exactly the 29.97 asked for, so the lookup has to accept a
  // near match.
  EXPECT_EQ(mjpeg[0].fraction_for(29.97).num, 30000u);  // the camera's own fraction
  EXPECT_EQ(mjpeg[0].fraction_for(15).num, 15u);
  // 29.97 becomes 29970/1000, which reduces to 2997/100.
  const spa_fraction free_rate = offers[0].fraction_for(29.97);  // a range: the rate in thousandths
  EXPECT_EQ(free_rate.num, 2997u);
  EXPECT_EQ(free_rate.denom, 100u);

  ParamBuilder h264;
  const spa_pod* encoded = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &h264.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_h264), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&hd)));
  // A proper video parameter with a size, but in an encoding that no picture kind covers: the list
  // is empty, with no error to handle.
  EXPECT_TRUE(pw::offers_from_param(encoded).empty());
}

TEST(CaptureFormats, EachSizeOnceWithItsFastestThenCheapestFormat) {
  // Equal ends make the range a single fixed rate.
  auto offer = [](PixelKind kind, int32_t w, int32_t h, double rate) {
    return pw::FormatOffer{kind, w, h, {{rate, rate}}, {}};
  };
  // Five offers share three sizes. The result keeps the order in which sizes first appear, so
  // 1920x1080 stays last although it is the largest, and the faster MJPEG takes the place of YUY2
  // at 1280x720.
  const auto merged = pw::merge_offers({offer(PixelKind::kYUY2, 1280, 720, 10), offer(PixelKind::kYUY2, 640, 480, 30),
                                        offer(PixelKind::kMJPEG, 1280, 720, 30), offer(PixelKind::kMJPEG, 640, 480, 30),
                                        offer(PixelKind::kMJPEG, 1920, 1080, 30)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].width, 1280);
  EXPECT_EQ(merged[0].kind, PixelKind::kMJPEG);  // 30 beats 10
  EXPECT_EQ(merged[1].width, 640);
  EXPECT_EQ(merged[1].kind, PixelKind::kYUY2);  // same rate: the cheaper conversion
  EXPECT_EQ(merged[2].width, 1920);
}

}  // namespace
