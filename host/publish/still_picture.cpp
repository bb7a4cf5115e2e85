/*
 * Loads a PNG or JPEG file as an upright BGRA picture no larger than the largest frame. The bytes
 * are read whole, the leading magic bytes pick the decoder, then the picture is turned and, if too
 * large, scaled down. Decoders return an empty string on success or the reason for failure, which
 * the loader prefixes with the path. JPEG failures travel by longjmp from the libjpeg callbacks
 * back into the decoder.
 */
#include "still_picture.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <libyuv.h>

#include "shm_layout.h"

namespace kavren::publish {
namespace {

// Files and decoded pictures beyond these are refused rather than read into memory.
constexpr int64_t kMaxFileBytes = 256 << 20;
// At four bytes a pixel this bounds a decoded picture to 256,000,000 bytes, which also keeps the
// width * 4 strides within int.
constexpr int64_t kMaxDecodedPixels = 64'000'000;

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (st.st_size > kMaxFileBytes) {
    error = path + ": " + std::to_string(st.st_size) + " bytes, more than a picture of at most " +
            std::to_string(kMaxFileBytes >> 20) + " MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes.resize(size_t(st.st_size));
  // Fails as well when the file could not be opened or has shrunk since stat. An empty file passes
  // and is turned away later for lacking a magic number.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
    error = path + ": cannot be read";
    return false;
  }
  return true;
}

std::string too_many_pixels(uint64_t w, uint64_t h) {
  return "the picture is " + std::to_string(w) + "x" + std::to_string(h) + ", more than " +
         std::to_string(kMaxDecodedPixels / 1'000'000) + " megapixels";
}

std::string decode_png(const std::vector<uint8_t>& file, BgraPicture& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    return std::string("not a readable PNG: ") + image.message;
  }
  // Widened to 64 bits because the product of two 32-bit sides can overflow. Only the header has
  // been read, so an oversized picture costs no pixel buffer; leaving early means freeing the
  // libpng state by hand, which png_image_finish_read otherwise does.
  if (uint64_t(image.width) * image.height > uint64_t(kMaxDecodedPixels)) {
    png_image_free(&image);
    return too_many_pixels(image.width, image.height);
  }
  image.format = PNG_FORMAT_BGRA;
  out.width = int32_t(image.width);
  out.height = int32_t(image.height);
  out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), out.width * 4, nullptr) == 0) {
    return std::string("not a readable PNG: ") + image.message;
  }
  return {};
}

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// decoder with the message.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
  // The cast holds because mgr is the first member of JpegError, so both share an address.
  auto* e = reinterpret_cast<JpegError*>(c->err);
  e->mgr.format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are not printed; a file cut short is an error (libjpeg would fill the missing rows with
// grey), the harmless ones (stray bytes between segments) are not.
void jpeg_warning(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Decodes into `out` and reads the orientation. Nothing with a destructor lives in this frame
// between setjmp and a jump back to it.
std::string decode_jpeg(const std::vector<uint8_t>& file, BgraPicture& out, int& orientation) {
  jpeg_decompress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warning;
  // Must come before the first libjpeg call that can fail. c starts zeroed, so destroying it is
  // valid even if its creation failed.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&c);
    return std::string("not a readable JPEG: ") + err.message;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  // Has to precede jpeg_read_header, which otherwise skips APP1 segments; 0xFFFF keeps them at
  // full length.
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
    // A file may carry several APP1 segments, and those without EXIF read as 1, so the search goes
    // on until one asks for a turn.
    if (m->marker == JPEG_APP0 + 1 && (orientation = exif_orientation(m->data, m->data_length)) != 1) break;
  }
  if (uint64_t(c.image_width) * c.image_height > uint64_t(kMaxDecodedPixels)) {
    const uint64_t w = c.image_width, h = c.image_height;
    jpeg_destroy_decompress(&c);
    return too_many_pixels(w, h);
  }
  c.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&c);
  out.width = int32_t(c.output_width);
  out.height = int32_t(c.output_height);
  out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.pixels.data() + size_t(c.output_scanline) * size_t(out.width) * 4;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return {};
}

bool starts_with(const std::vector<uint8_t>& file, std::initializer_list<uint8_t> magic) {
  return file.size() >= magic.size() && std::equal(magic.begin(), magic.end(), file.begin());
}

}  // namespace

void fit_frame(int32_t w, int32_t h, int32_t* fit_w, int32_t* fit_h) {
  *fit_w = w;
  *fit_h = h;
  if (shm::frame_fits(w, h)) return;
  // Area grows with the square of the side, hence the root: a picture of four times the budget
  // gets a scale of 0.5.
  const double scale = std::sqrt(double(shm::kMaxPixels) / (double(w) * double(h)));
  *fit_w = std::max(1, int32_t(std::floor(w * scale)));
  *fit_h = std::max(1, int32_t(std::floor(h * scale)));
  while (!shm::frame_fits(*fit_w, *fit_h)) {  // floating-point rounding at the budget's edge
    // Trimming the longer side disturbs the aspect ratio least.
    if (*fit_w >= *fit_h) --*fit_w; else --*fit_h;
  }
}

StillPicture load_still_picture(const std::string& path) {
  StillPicture s;
  std::vector<uint8_t> file;
  if (!read_file(path, file, s.error)) {
    // Set only here, which tells a file that cannot be read from one that will not decode.
    s.unreadable = true;
    return s;
  }
  int orientation = 1;
  BgraPicture stored;
  std::string why;
  if (starts_with(file, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
    why = decode_png(file, stored);
  } else if (starts_with(file, {0xFF, 0xD8, 0xFF})) {
    why = decode_jpeg(file, stored, orientation);
  } else {
    why = "neither a PNG nor a JPEG picture";
  }
  if (!why.empty()) {
    s.error = path + ": " + why;
    return s;
  }
  // Turned before scaling, so the size fitted and named in the note is the upright one.
  s.picture = orientation == 1 ? std::move(stored) : upright(stored, orientation);
  if (orientation != 1) s.note = "turned upright (EXIF orientation " + std::to_string(orientation) + ")";
  int32_t w = 0, h = 0;
  fit_frame(s.picture.width, s.picture.height, &w, &h);
  if (w != s.picture.width || h != s.picture.height) {
    BgraPicture scaled{std::vector<uint8_t>(size_t(w) * size_t(h) * 4), w, h};
    libyuv::ARGBScale(s.picture.pixels.data(), s.picture.width * 4, s.picture.width, s.picture.height,
                      scaled.pixels.data(), w * 4, w, h, libyuv::kFilterBox);
    s.note += std::string(s.note.empty() ? "" : ", ") + "scaled from " + std::to_string(s.picture.width) + "x" +
              std::to_string(s.picture.height) + " to fit the largest frame";
    // Comes last because the scaling and the note above still need the old picture and its size.
    s.picture = std::move(scaled);
  }
  return s;
}

}  // namespace kavren::publish
