// Draws the device icon, a white microphone on a rounded teal square, and writes it as an .icns
// file holding 32 and 128 pixel PNG images. Built and run at build time: make_icon OUT.icns
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Emits the most significant byte first, the order PNG and icns both use for lengths and
// checksums: 0x00000102 becomes 00 00 01 02.
void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Works bit by bit without a table: 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is folded in without a branch. Inverting on entry and again on
// return lets an earlier result be passed as crc to continue over more data.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The length field counts the data alone, while the checksum covers type and data together, which
// is why the two are joined in body first. type must point to at least four characters.
void put_chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put_be32(png, crc32(body.data(), body.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks: simple and exact.
Bytes zlib_stored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  // Running Adler-32 sums over the uncompressed bytes. Reducing at each step keeps both below
  // 65521, so each fits in 16 bits when they are packed at the end.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block holds at most 65535 bytes. The 128 pixel image has 128 * (1 + 512) = 65664 raw
  // bytes and so takes two blocks, of 65535 and 129. The pos == 0 test makes empty input still
  // produce one final block of length zero.
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    // The length is followed by its complement, both low byte first. For n = 4128 (0x1020) the
    // four bytes are 20 10 DF EF.
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
    if (last) break;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

// pixels must hold size * size entries, row by row from the top. Each row gains a leading filter
// byte, so the raw data is size * (1 + 4 * size) bytes long.
Bytes png_rgba(int size, const std::vector<std::array<uint8_t, 4>>& pixels) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put_be32(header, size);
  put_be32(header, size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", header);
  Bytes raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < size; ++x) raw.insert(raw.end(), pixels[y * size + x].begin(), pixels[y * size + x].end());
  }
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", {});
  return png;
}

// Signed distances in a unit square (0..1): negative inside.
float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
  // Measures against the box shrunk by r on each side, then takes r off the distance, which rounds
  // the corners. At the centre of the tile both values are -0.46 + 0.12 = -0.34, and the result is
  // -0.34 - 0.12 = -0.46, the distance to the nearest edge.
  const float qx = std::fabs(x - cx) - hw + r, qy = std::fabs(y - cy) - hh + r;
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}
float ring_arc(float x, float y, float cx, float cy, float radius, float width) {
  // width is half the thickness of the line: radius 0.2 with width 0.03 covers distances from 0.17
  // to 0.23.
  const float d = std::fabs(std::hypot(x - cx, y - cy) - radius) - width;
  return y < cy ? std::max(d, cy - y) : d;  // lower half only
}

std::vector<std::array<uint8_t, 4>> draw(int size) {
  std::vector<std::array<uint8_t, 4>> pixels(size * size);
  const float px = 1.0f / size;
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size; ++i) {
      const float x = (i + 0.5f) * px, y = (j + 0.5f) * px;
      // Turns a distance into pixel coverage for smooth edges: 0.5 when the edge runs through the
      // pixel centre, 1 from half a pixel inside, 0 from half a pixel outside.
      auto cover = [&](float d) { return std::clamp(0.5f - d / px, 0.0f, 1.0f); };
      const float tile = cover(rounded_box(x, y, 0.5f, 0.5f, 0.46f, 0.46f, 0.12f));
      // Capsule, holder arc, stem and foot. Taking the largest coverage joins them without
      // counting overlaps twice. The capsule's corner radius equals its half width, 0.11, so its
      // ends are half circles.
      const float mic = std::max({cover(rounded_box(x, y, 0.5f, 0.38f, 0.11f, 0.2f, 0.11f)),
                                  cover(ring_arc(x, y, 0.5f, 0.46f, 0.2f, 0.03f)),
                                  cover(rounded_box(x, y, 0.5f, 0.74f, 0.03f, 0.08f, 0.01f)),
                                  cover(rounded_box(x, y, 0.5f, 0.82f, 0.14f, 0.03f, 0.03f))});
      const float shade = 1.0f - 0.35f * y;  // teal, darker towards the bottom
      const float r = 0.05f * shade, g = 0.55f * shade, b = 0.6f * shade;
      auto mix = [&](float base) { return static_cast<uint8_t>(std::lround(255.0f * (base * (1 - mic) + mic))); };
      // Only the tile sets alpha. The colours are not multiplied by it, as PNG expects.
      pixels[j * size + i] = {mix(r), mix(g), mix(b), static_cast<uint8_t>(std::lround(255.0f * tile))};
    }
  }
  return pixels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUT.icns\n");
    return 2;
  }
  Bytes elements;
  for (auto [type, size] : {std::pair{"icp5", 32}, std::pair{"ic07", 128}}) {
    const Bytes png = png_rgba(size, draw(size));
    elements.insert(elements.end(), type, type + 4);
    // The element length includes its own eight bytes of type and length, and the file header
    // below counts itself in the same way.
    put_be32(elements, static_cast<uint32_t>(png.size() + 8));
    elements.insert(elements.end(), png.begin(), png.end());
  }
  Bytes icns = {'i', 'c', 'n', 's'};
  put_be32(icns, static_cast<uint32_t>(elements.size() + 8));
  icns.insert(icns.end(), elements.begin(), elements.end());
  FILE* out = std::fopen(argv[1], "wb");
  // The close is checked as well, because buffered bytes may fail to reach the file only at that
  // point.
  if (out == nullptr || std::fwrite(icns.data(), 1, icns.size(), out) != icns.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
