// kavren_view: opens "KAVREN Camera" the way any PipeWire application opens a camera (it finds
// the node by its description and lets the session manager link it), and reports what arrives.
// It uses nothing of the camera layer. See `kavren_view --help` and the README.
#include <png.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_stamp.h"

namespace {

constexpr char kUsage[] =
    "usage: kavren_view [--camera DESCRIPTION] [--size WxH] [--follow] [--frames N]\n"
    "                   [--png PATH] [--png-after N] [--hash-every-frame] [--colours]\n"
    "  --camera DESCRIPTION  the node to open (default \"KAVREN Camera\")\n"
    "  --size WxH            ask for this size only; without it any size the camera offers first\n"
    "  --follow              with --size: also accept whatever size the camera moves to later\n"
    "  --frames N            end after N frames (exit 0)\n"
    "  --png PATH            save frame number --png-after (default 1) as a PNG; SIGUSR1 saves\n"
    "                        the next frame there again\n"
    "  --hash-every-frame    also a line 'frame N hash=H' for every frame\n"
    "  --colours             also a line 'colour AARRGGBB frame N at T' for every frame whose\n"
    "                        centre pixel differs from the frame before's (T: its arrival, in\n"
    "                        nanoseconds of CLOCK_MONOTONIC)\n"
    "Lines on standard output: 'format WxH RATE', once a second 'stats frames=N fps=F size=WxH\n"
    "latency_ms=L center=AARRGGBB hash=H' (L: median since the last line, '-' without a\n"
    "publish stamp; H: FNV-1a of the pixels, row by row, of the first frame since the last line,\n"
    "or of frame N with --frames), 'png PATH WxH', 'error TEXT' (exit 2).\n";

struct Options {
  std::string camera = "KAVREN Camera";
  int width = 0, height = 0;  // 0: any
  bool follow = false;
  long frames = 0;
  std::string png;
  long png_after = 1;
  bool hash_every_frame = false;
  bool colours = false;
};

// The state that main and the PipeWire callbacks share; each callback gets it as its data pointer.
// The stream is connected without the real-time process flag, so its callbacks, the timer and the
// signals run on the main loop's thread and nothing here needs a lock.
struct Viewer {
  Options options;
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  spa_source* timer = nullptr;
  int exit_code = 0;
  int width = 0, height = 0;
  long frames = 0, frames_at_last_stats = 0;
  std::vector<double> latencies_ms;  // since the last stats line
  uint32_t center = 0;
  uint64_t hash = 0;
  // Set by SIGUSR1, cleared by the next frame that is saved.
  bool png_pending = false;
};

// Zero is refused because a width of 0 in Options means any size.
bool parse_size(const char* text, int* w, int* h) { return std::sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0; }

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only a look ahead; the branches that use a value step over it with ++i. The flags without a
    // value are tested before the null check, so they also work as the last argument.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--follow") {
      o->follow = true;
    } else if (arg == "--hash-every-frame") {
      o->hash_every_frame = true;
    } else if (arg == "--colours") {
      o->colours = true;
    } else if (value == nullptr) {
      return false;
    } else if (arg == "--camera") {
      o->camera = argv[++i];
    } else if (arg == "--size") {
      if (!parse_size(argv[++i], &o->width, &o->height)) return false;
    } else if (arg == "--frames") {
      o->frames = std::atol(argv[++i]);
    } else if (arg == "--png") {
      o->png = argv[++i];
    } else if (arg == "--png-after") {
      // Frames are counted from 1, so 0, a negative number or text that is no number becomes 1.
      o->png_after = std::max(1L, std::atol(argv[++i]));
    } else {
      // --help has no branch of its own: it ends here or at the missing value above, and main
      // prints the usage.
      return false;
    }
  }
  return true;
}

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  // Standard output is block-buffered on a pipe, so without the flush a reading program would get
  // the lines late.
  std::fflush(stdout);
}

void fail(Viewer* v, const char* text) {
  say("error %s\n", text);
  v->exit_code = 2;
  // Only asks the loop to end; main then cleans up and returns the exit code set above.
  pw_main_loop_quit(v->loop);
}

// FNV-1a over the visible bytes of every row.
uint64_t hash_rows(const uint8_t* data, int w, int h, size_t stride) {
  uint64_t hash = 1469598103934665603ull;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = data + size_t(y) * stride;
    // Stops at the visible width, so the same picture gives the same hash whatever padding its
    // stride adds. Alpha counts too, and the product wraps modulo 2^64.
    for (size_t x = 0; x < size_t(w) * 4; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
  }
  return hash;
}

void save_png(Viewer* v, const uint8_t* data, size_t stride) {
  png_image image{};
  // libpng's simplified API refuses an image whose version is not set.
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(v->width);
  image.height = png_uint_32(v->height);
  image.format = PNG_FORMAT_BGRA;
  if (png_image_write_to_file(&image, v->options.png.c_str(), 0, data, png_int_32(stride), nullptr) == 0) {
    say("error cannot write %s: %s\n", v->options.png.c_str(), image.message);
    return;
  }
  say("png %s %dx%d\n", v->options.png.c_str(), v->width, v->height);
}

// Takes one buffer, checks that it holds a whole picture, then counts, measures and reports it.
// Every path after a successful dequeue must queue the buffer back, or the stream runs out of
// buffers.
void on_process(void* data) {
  auto* v = static_cast<Viewer*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(v->stream);
  if (b == nullptr) return;
  // The loop may still deliver buffers after the quit request; counting them would change the
  // totals and the hash of frame N that main prints at the end.
  if (v->options.frames > 0 && v->frames >= v->options.frames) {  // ending: later frames are not counted
    pw_stream_queue_buffer(v->stream, b);
    return;
  }
  const spa_data& d = b->buffer->datas[0];
  // Without a positive stride the rows are taken as tightly packed, four bytes per pixel.
  const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t(v->width) * 4;
  // The last row needs no padding: 1280x720 with a stride of 5376 needs 5376 * 719 + 5120 =
  // 3870464 bytes. The test for height 0 keeps height - 1 from turning into a huge unsigned
  // number.
  const size_t needed = v->height > 0 ? stride * size_t(v->height - 1) + size_t(v->width) * 4 : 0;
  // The width is 0 until a format has arrived. A buffer that fails any of these tests goes back
  // without being counted.
  if (d.data != nullptr && v->width > 0 && d.chunk->size >= needed && d.chunk->offset + needed <= d.maxsize) {
    const auto* pixels = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    ++v->frames;
    if (auto stamp = kavren::host::read_frame_stamp(pixels, v->width)) {
      // Both times come from CLOCK_MONOTONIC of the same machine, so the difference is the delay
      // from publishing to arrival; 16700000 ns becomes 16.7 ms.
      v->latencies_ms.push_back(double(kavren::host::monotonic_now_ns() - stamp->publish_ns) / 1e6);
    }
    const uint8_t* c = pixels + size_t(v->height / 2) * stride + size_t(v->width / 2) * 4;
    // Puts the bytes B, G, R, A in AARRGGBB order: opaque red, stored as 00 00 FF FF, prints as
    // FFFF0000.
    const uint32_t center = uint32_t(c[3]) << 24 | uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0];
    // The first frame is reported regardless, since its centre could equal the initial 0.
    if (v->options.colours && (v->frames == 1 || center != v->center)) {
      say("colour %08X frame %ld at %llu\n", center, v->frames,
          static_cast<unsigned long long>(kavren::host::monotonic_now_ns()));
    }
    v->center = center;
    if (v->options.hash_every_frame) {
      say("frame %ld hash=%016llX\n", v->frames,
          static_cast<unsigned long long>(hash_rows(pixels, v->width, v->height, stride)));
    }
    if (!v->options.png.empty() && (v->frames == v->options.png_after || v->png_pending)) {
      v->png_pending = false;
      save_png(v, pixels, stride);
    }
    // The last wanted frame is hashed here whatever its place in the second, and main prints the
    // closing stats line once the loop has ended.
    if (v->options.frames > 0 && v->frames >= v->options.frames) {
      v->hash = hash_rows(pixels, v->width, v->height, stride);
      pw_stream_queue_buffer(v->stream, b);
      pw_main_loop_quit(v->loop);
      return;
    }
    // One hash per stats line: after a line at frame 60, frame 61 is hashed and the later ones are
    // not. With no new frame the old hash stays.
    if (v->frames == v->frames_at_last_stats + 1) v->hash = hash_rows(pixels, v->width, v->height, stride);
  }
  pw_stream_queue_buffer(v->stream, b);
}

void print_stats(Viewer* v, double seconds) {
  std::string latency = "-";
  if (!v->latencies_ms.empty()) {
    std::sort(v->latencies_ms.begin(), v->latencies_ms.end());
    // With an even count this is the upper of the two middle values: of four, the third.
    latency = std::to_string(v->latencies_ms[v->latencies_ms.size() / 2]);
  }
  say("stats frames=%ld fps=%.1f size=%dx%d latency_ms=%s center=%08X hash=%016llX\n", v->frames,
      double(v->frames - v->frames_at_last_stats) / seconds, v->width, v->height, latency.c_str(), v->center,
      static_cast<unsigned long long>(v->hash));
  v->frames_at_last_stats = v->frames;
  // Emptied so that the next median covers new frames only; a second without stamped frames then
  // prints '-'.
  v->latencies_ms.clear();
}

void on_timer(void* data, uint64_t) { print_stats(static_cast<Viewer*>(data), 1.0); }

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* v = static_cast<Viewer*>(data);
  // A null param means the format was cleared; the last size is kept until a new one arrives.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  // on_process reads every later buffer by this size, including after a change mid-stream.
  v->width = int(info.size.width);
  v->height = int(info.size.height);
  say("format %dx%d %u/%u\n", v->width, v->height, info.framerate.num, info.framerate.denom);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* v = static_cast<Viewer*>(data);
  if (state == PW_STREAM_STATE_ERROR) fail(v, error != nullptr ? error : "stream error");
}

// BGRA of one size (w > 0) or of any size.
const spa_pod* video_format(spa_pod_builder* b, int w, int h) {
  spa_rectangle size = SPA_RECTANGLE(uint32_t(w), uint32_t(h));
  spa_rectangle any = SPA_RECTANGLE(1920, 1080), any_min = SPA_RECTANGLE(1, 1), any_max = SPA_RECTANGLE(16384, 16384);
  spa_fraction rate = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(1000, 1);
  spa_pod_frame f;
  // The object is written into the builder's buffer between this push and the pop below, and the
  // returned pointer points into that buffer, so the buffer must outlive its use.
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  // The property list ends with the 0, as in the calls below.
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), 0);
  if (w > 0) {
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  } else {
    // A range is given as default, minimum, maximum, so 1920x1080 is a preference and not a limit.
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&any, &any_min, &any_max), 0);
  }
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

void open_camera(Viewer* v, const char* serial) {
  // The listener keeps a pointer to this table and no copy, so it has to outlive the stream;
  // static does that.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
  }();
  // The serial names the one node that on_global matched, and the stream takes over the
  // properties.
  v->stream = pw_stream_new(v->core, "kavren_view",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial, nullptr));
  pw_stream_add_listener(v->stream, &v->stream_listener, &events, v);
  // Both formats below are built one after the other in this buffer, so it has to hold the two
  // together.
  uint8_t bytes[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  std::vector<const spa_pod*> params;
  if (v->options.width > 0) params.push_back(video_format(&b, v->options.width, v->options.height));
  // Formats are offered in order of preference: with --size and --follow the wanted size comes
  // first and any size second. With --size alone nothing else is offered, so no other size can be
  // agreed on.
  if (v->options.width == 0 || v->options.follow) params.push_back(video_format(&b, 0, 0));
  // The autoconnect flag leaves the linking to the session manager, and the map flag makes the
  // pixels readable through the data pointer in on_process.
  pw_stream_connect(v->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                    params.data(), uint32_t(params.size()));
  timespec second{1, 0};
  // Armed only now, first after one second and then every second, so no stats lines appear while
  // the camera is still being looked for.
  pw_loop_update_timer(pw_main_loop_get_loop(v->loop), v->timer, &second, &second, false);
}

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* v = static_cast<Viewer*>(data);
  // The registry announces the objects that exist and then each new one, so a camera that appears
  // later is found too. Once a stream exists, further matches are ignored.
  if (v->stream != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  // Not every node carries all three properties, and the comparisons below need them non-null.
  if (description == nullptr || media_class == nullptr || serial == nullptr) return;
  if (v->options.camera != description || std::strcmp(media_class, "Video/Source") != 0) return;
  say("camera %s serial %s\n", description, serial);
  open_camera(v, serial);
}

// Called by the loop as an ordinary callback, not in signal context, so it may touch the viewer
// freely.
void on_signal(void* data, int signal_number) {
  auto* v = static_cast<Viewer*>(data);
  if (signal_number == SIGUSR1) {
    // Without --png there is no path to save to, and the signal changes nothing.
    v->png_pending = !v->options.png.empty();
  } else {
    pw_main_loop_quit(v->loop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Viewer v;
  if (!parse_options(argc, argv, &v.options)) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  pw_init(&argc, &argv);
  v.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(v.loop);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) pw_loop_add_signal(loop, s, on_signal, &v);
  // Created unarmed; open_camera sets its interval.
  v.timer = pw_loop_add_timer(loop, on_timer, &v);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  v.core = pw_context_connect(context, nullptr, 0);
  if (v.core == nullptr) {
    say("error no PipeWire server: %s\n", std::strerror(errno));
    return 2;
  }
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
  }();
  v.registry = pw_core_get_registry(v.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(v.registry, &v.registry_listener, &registry_events, &v);
  // Blocks until the frame limit, a signal or a stream error asks the loop to quit.
  pw_main_loop_run(v.loop);
  // Reports frames that arrived after the last timer line. With --frames the line is printed in
  // any case, because it carries the hash of frame N.
  if (v.frames > v.frames_at_last_stats || v.options.frames > 0) print_stats(&v, 1.0);
  // Tears down in reverse order of creation: the stream and the registry belong to the core, the
  // core to the context, and the context runs on the loop.
  if (v.stream != nullptr) pw_stream_destroy(v.stream);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(v.registry));
  pw_core_disconnect(v.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(v.loop);
  pw_deinit();
  return v.exit_code;
}
