/*
 * Turns the command line into one checked Options value, or into an exit code with the reason
 * already printed. A single pass over the arguments gathers the values and checks the syntax of
 * each; rules that tie options together wait until the pass is over, so options may come in any
 * order. The size stays in long until its range is known, and only then is it narrowed into the
 * result.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_stamp.h"
#include "shm_layout.h"

namespace kavren::publish {
namespace {

constexpr char kUsage[] =
    "usage: kavren_publish [--size WxH] [--portrait] [--fps N] [--seconds S] [--cam PATH] [--name /REGION]\n"
    "       kavren_publish --input FILE|- --size WxH [--pixel-format NAME] [--loop] [--fps N] [...]\n"
    "       kavren_publish --image FILE [--fps N] [--seconds S] [...]\n";

// Prints the reason, adds the usage text only for command-line mistakes, and returns a Parsed
// without options that the caller can pass straight on.
Parsed fail(int code, const std::string& why) {
  std::fprintf(stderr, "kavren_publish: %s\n", why.c_str());
  if (code == kExitUsage) std::fputs(kUsage, stderr);
  return Parsed{std::nullopt, code};
}

bool parse_long(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a stale value must
  // be reset first.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // Refuses empty text, trailing characters such as the x in 30x, and values outside low to high;
  // out is left untouched then.
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// "WxH" with two decimal numbers; their range is judged afterwards.
bool parse_size(const char* text, long& w, long& h) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string left(text, x);
  // The cap of 2^30 on each side keeps the later product w * h within 2^60, which a 64-bit long
  // holds. 1920x1080 splits into 1920 and 1080; a second x fails as trailing text.
  return parse_long(left.c_str(), 0, 1L << 30, w) && parse_long(x + 1, 0, 1L << 30, h);
}

}  // namespace

Parsed parse_options(int argc, char** argv) {
  Options o;
  std::string format_name = "bgra";
  bool format_given = false;
  long w = o.width, h = o.height;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--portrait") { o.portrait = true; continue; }
    if (arg == "--loop") { o.loop = true; continue; }
    if (value == nullptr) return fail(kExitUsage, "unknown option or missing value: " + arg);
    ++i;
    long n = 0;
    // Matches only while no source is chosen, so a second --input or --image falls through to the
    // final error.
    if ((arg == "--input" || arg == "--image") && o.source == Source::kBars) {
      o.source = arg == "--input" ? Source::kInput : Source::kImage;
      o.path = value;
    } else if (arg == "--pixel-format") {
      format_name = value;
      format_given = true;
    } else if (arg == "--size") {
      if (!parse_size(value, w, h)) return fail(kExitUsage, std::string("--size takes WxH, not \"") + value + "\"");
      o.size_given = true;
    } else if (arg == "--fps") {
      if (!parse_long(value, 1, 240, n)) return fail(kExitUsage, "--fps takes 1 to 240");
      o.fps = int32_t(n);
    } else if (arg == "--seconds") {
      char* end = nullptr;
      o.seconds = std::strtod(value, &end);
      // Written as a negated comparison so that NaN is refused along with negative numbers.
      if (end == value || *end != '\0' || !(o.seconds >= 0)) return fail(kExitUsage, "--seconds takes a number of seconds");
    } else if (arg == "--cam") {
      o.cam = value;
    } else if (arg == "--name") {
      o.name = value;
    } else {
      return fail(kExitUsage, "unknown option or a second input: " + arg);
    }
  }
  const bool bars = o.source == Source::kBars;
  if (o.portrait && !bars) return fail(kExitUsage, "--portrait is for the test picture only");
  if (o.loop && o.source != Source::kInput) return fail(kExitUsage, "--loop is for --input only");
  if (o.seconds > 0 && o.source == Source::kInput) return fail(kExitUsage, "--input runs until its input ends; no --seconds");
  if (format_given && o.source != Source::kInput) return fail(kExitUsage, "--pixel-format is for --input only");
  if (o.size_given && o.source == Source::kImage) return fail(kExitUsage, "--image shows the picture at its own size; no --size");
  if (!o.size_given && o.source == Source::kInput) return fail(kExitUsage, "--input needs the frames' --size WxH");
  if (o.source == Source::kInput) {
    const auto format = raw_format_named(format_name);
    if (!format) {
      return fail(kExitPixelFormat, "unknown pixel format \"" + format_name + "\" (known: " + raw_format_names() + ")");
    }
    o.format = *format;
  }
  // The test picture needs room for its publish stamp in the first row.
  const long min_width = bars ? kavren::host::kStampPixels : 1;
  if (w < min_width || h < 1 || w * h > shm::kMaxPixels) {
    return fail(kExitSize, "size " + std::to_string(w) + "x" + std::to_string(h) + " does not fit a frame (" +
                               std::to_string(min_width) + "x1 up to 3840x2160 pixels, any aspect)");
  }
  o.width = int32_t(w);
  o.height = int32_t(h);
  // The default 1280x720 becomes 720x1280; a size already taller than wide is kept.
  if (o.portrait && o.width > o.height) std::swap(o.width, o.height);
  return Parsed{o, kExitOk};
}

}  // namespace kavren::publish
