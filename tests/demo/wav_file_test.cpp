// Reading WAV files: the encodings the demo's recorders write, the chunks they add, and the files
// that are missing, cut short or in another encoding.
#include "wav_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavren::wave {
namespace {

// Builds WAV files byte by byte in strings, writes each to a temporary file and checks what
// read_wav gives back: the first channel's samples, or false with a message. The helpers nest:
// put16 and put32 append numbers low byte first, chunk sets an id and a size before a body, and
// riff wraps finished chunks in the file header. The fixture's read() replaces the file and clears
// error_ before each call, so one test can try many contents in turn.
void put16(std::string& b, uint16_t v) { b += char(v & 0xFF), b += char(v >> 8); }
void put32(std::string& b, uint32_t v) { put16(b, uint16_t(v & 0xFFFF)), put16(b, uint16_t(v >> 16)); }

// The size counts the body alone, not the pad byte: "odd" is stored with size 3 but takes 4 + 4 +
// 3 + 1 = 12 bytes.
std::string chunk(const char* id, const std::string& body, bool pad = true) {
  std::string c(id, 4);
  put32(c, uint32_t(body.size()));
  c += body;
  if (pad && body.size() % 2 == 1) c += '\0';
  return c;
}

// A format chunk: plain (16 bytes) or extensible (40 bytes, the real format in its sub-format).
std::string fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, bool extensible = false) {
  std::string f;
  put16(f, extensible ? 0xFFFE : format);
  put16(f, channels);
  put32(f, rate);
  // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 176400 and 4.
  put32(f, rate * channels * bits / 8);
  put16(f, uint16_t(channels * bits / 8));
  put16(f, bits);
  if (extensible) {
    // The extension's length: 2 + 4 + 2 + 14 = 22 bytes follow, which makes 40 with the 16 plain
    // ones and this field.
    put16(f, 22);
    put16(f, bits);
    put32(f, 0);
    put16(f, format);
    f += std::string(14, '\x01');  // the rest of the sub-format's GUID
  }
  return chunk("fmt ", f);
}

std::string riff(const std::string& chunks) {
  std::string file = "RIFF";
  // The size leaves out "RIFF" and itself but counts the 4 bytes of "WAVE", so a file without
  // chunks holds 4.
  put32(file, uint32_t(4 + chunks.size()));
  return file + "WAVE" + chunks;
}

std::string pcm16(std::initializer_list<int16_t> samples) {
  std::string d;
  for (int16_t s : samples) put16(d, uint16_t(s));
  return d;
}

std::string float32(std::initializer_list<float> samples) {
  std::string d;
  for (float s : samples) {
    uint32_t bits = 0;
    // Copies the bit pattern rather than converting the value: 0.25f becomes 0x3E800000.
    std::memcpy(&bits, &s, 4);
    put32(d, bits);
  }
  return d;
}

class WavFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  bool read(const std::string& contents) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // read_wav opens it.
    std::ofstream(path_, std::ios::binary) << contents;
    error_.clear();
    return read_wav(path_, sound_, error_);
  }

  std::string path_ = ::testing::TempDir() + "wav_file_test_" + std::to_string(getpid()) + ".wav";
  Sound sound_;
  std::string error_;
};

TEST_F(WavFile, SixteenBitSamplesOfTheFirstChannelScaled) {
  // Three stereo frames; 1, 2 and 3 belong to the second channel and must not show up. Dividing by
  // 32768 turns 16384 into 0.5 and keeps 32767 just below 1.
  ASSERT_TRUE(read(riff(fmt(1, 2, 44100, 16) + chunk("data", pcm16({-32768, 1, 16384, 2, 32767, 3})))))
      << error_;
  EXPECT_EQ(sound_.rate, 44100);
  EXPECT_EQ(sound_.channels, 2);
  EXPECT_EQ(sound_.first_channel, (std::vector<float>{-1.0f, 0.5f, 32767 / 32768.0f}));
}

TEST_F(WavFile, FloatSamplesInAnExtensibleFormatAfterAnOddSizedChunk) {
  const std::string list = chunk("LIST", "odd");  // padded to an even size, as the format wants
  ASSERT_TRUE(read(riff(fmt(3, 1, 48000, 32, true) + list + chunk("data", float32({0.25f, -0.75f}))))) << error_;
  EXPECT_EQ(sound_.rate, 48000);
  EXPECT_EQ(sound_.channels, 1);
  EXPECT_EQ(sound_.first_channel, (std::vector<float>{0.25f, -0.75f}));
}

// A recorder stopped by a signal may leave the data size at 0, or larger than what it wrote: the
// whole frames there are read, a frame cut short is not.
TEST_F(WavFile, DataOfAnUnwrittenOrTooLargeSizeIsReadAsFarAsItGoes) {
  for (uint32_t size : {0u, 1000u}) {
    SCOPED_TRACE(size);
    std::string data = "data";
    put32(data, size);
    // Two whole frames of 4 bytes and one stray byte: 9 bytes in all, far fewer than the 1000
    // claimed.
    data += pcm16({100, 200, 300, 400}) + "\x01";
    ASSERT_TRUE(read(riff(fmt(1, 2, 8000, 16)) + data)) << error_;
    EXPECT_EQ(sound_.first_channel, (std::vector<float>{100 / 32768.0f, 300 / 32768.0f}));
  }
}

TEST_F(WavFile, FilesThatCannotBeReadSayWhy) {
  const std::string not_wav = path_ + " is not a WAV file";
  const std::string encoding = path_ + ": only 16-bit integer or 32-bit float WAV data is read";
  const struct {
    const char* what;
    std::string contents;
    std::string error;
  } cases[] = {
      {"empty", "", not_wav},
      {"no RIFF", "RIFX" + std::string(8, '\0'), not_wav},
      {"no WAVE", riff("").replace(8, 4, "AVI "), not_wav},
      {"no chunks", riff(""), encoding},
      {"no data", riff(fmt(1, 1, 8000, 16)), encoding},
      {"no format", riff(chunk("data", pcm16({1, 2}))), encoding},
      {"format after the data", riff(chunk("data", pcm16({1, 2})) + fmt(1, 1, 8000, 16)), encoding},
      {"format cut short", riff(chunk("fmt ", std::string(10, '\0'))), encoding},
      {"24-bit", riff(fmt(1, 1, 8000, 24) + chunk("data", std::string(6, '\0'))), encoding},
      {"8-bit", riff(fmt(1, 1, 8000, 8) + chunk("data", std::string(6, '\0'))), encoding},
      {"64-bit float", riff(fmt(3, 1, 8000, 64) + chunk("data", std::string(16, '\0'))), encoding},
      {"no channels", riff(fmt(1, 0, 8000, 16) + chunk("data", pcm16({1}))), encoding},
      {"no rate", riff(fmt(1, 1, 0, 16) + chunk("data", pcm16({1}))), encoding},
      {"a chunk larger than the file", riff(chunk("LIST", "ab").replace(4, 4, "\xff\xff\xff\x7f")), encoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read(c.contents));
    EXPECT_EQ(error_, c.error);
  }
  // error_ still holds the encoding message of the last case, so the check below also shows that a
  // missing file replaces it.
  std::filesystem::remove(path_);
  EXPECT_FALSE(read_wav(path_, sound_, error_));
  EXPECT_EQ(error_, not_wav) << "a missing file";
}

}  // namespace
}  // namespace kavren::wave
