// test_feeder: a plain PipeWire producer linked to "KAVREN Camera Input", as any program could
// make one. Options: --size WxH (1920x1080), --solid AARRGGBB (else a gradient), --fps N (30),
// --frames N (then it stays linked and sends nothing more), --rgb (offers RGB instead of BGRA),
// --short (every buffer claims one row less than the picture needs), --crop (the format is the
// largest, 3840x2160, and each buffer's crop metadata gives its picture's size; a picture too
// large for the buffer is sent as a full buffer that says its size), --resize WxH[,WxH...] (with
// --crop: every 90 frames the picture takes the next of these sizes), --stamp (each picture
// carries its frame number and publish time, host/frame_stamp.h). Lines on standard output:
// "format WxH", "sent N" once all --frames are out, "error TEXT".
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame_stamp.h"
#include "test_picture.h"

namespace {

struct Feeder {
  int width = 1920, height = 1080, fps = 30;
  long frames = 0;  // 0: for ever
  bool solid = false, rgb = false, short_buffers = false, stamp = false, crop = false;
  std::vector<std::pair<int, int>> resizes;
  uint32_t colour = 0;
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  spa_source* timer = nullptr;
  bool negotiated = false;
  long sent = 0;
};

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  std::fflush(stdout);
}

constexpr long kFramesPerSize = 90;

constexpr int kLargestWidth = 3840, kLargestHeight = 2160;

// The format's size: the picture's, or with crop metadata the largest.
int format_width(const Feeder* f) { return f->crop ? kLargestWidth : f->width; }
int format_height(const Feeder* f) { return f->crop ? kLargestHeight : f->height; }

const spa_pod* format_pod(Feeder* f, spa_pod_builder* b) {
  spa_rectangle size = SPA_RECTANGLE(uint32_t(format_width(f)), uint32_t(format_height(f)));
  spa_fraction rate = SPA_FRACTION(uint32_t(f->fps), 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(f->rgb ? SPA_VIDEO_FORMAT_RGB : SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

void on_timer(void* data, uint64_t) {
  auto* f = static_cast<Feeder*>(data);
  if (!f->negotiated || (f->frames > 0 && f->sent >= f->frames)) return;
  pw_buffer* b = pw_stream_dequeue_buffer(f->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  auto* crop = static_cast<spa_meta_region*>(
      spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  const size_t stride = size_t(f->width) * 4, size = stride * size_t(f->height);
  if (d.data == nullptr || (f->crop && crop == nullptr)) {
    pw_stream_queue_buffer(f->stream, b);
    return;
  }
  auto* pixels = static_cast<uint8_t*>(d.data);
  if (size <= d.maxsize) {
    if (f->solid) {
      kavren::test::fill_solid(pixels, f->width, f->height, stride, f->colour);
    } else {
      kavren::test::fill_gradient(pixels, f->width, f->height, stride);
    }
    if (f->stamp) {
      kavren::host::write_frame_stamp(pixels, f->width, {uint32_t(f->sent), kavren::host::monotonic_now_ns()});
    }
  }
  d.chunk->offset = 0;
  d.chunk->stride = int32_t(stride);
  d.chunk->size = uint32_t(std::min<size_t>(stride * size_t(f->height - (f->short_buffers ? 1 : 0)), d.maxsize));
  if (crop != nullptr) crop->region = SPA_REGION(0, 0, uint32_t(f->width), uint32_t(f->height));
  pw_stream_queue_buffer(f->stream, b);
  pw_stream_trigger_process(f->stream);
  if (++f->sent == f->frames) say("sent %ld\n", f->sent);
  if (f->sent % kFramesPerSize == 0) {
    const size_t stage = size_t(f->sent / kFramesPerSize);  // from 1
    if (stage <= f->resizes.size()) std::tie(f->width, f->height) = f->resizes[stage - 1];
  }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* f = static_cast<Feeder*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  const int width = format_width(f), height = format_height(f);
  if (spa_format_video_raw_parse(param, &info) < 0 || int(info.size.width) != width ||
      int(info.size.height) != height) {
    say("error negotiated another format\n");
    return;
  }
  uint8_t bytes[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const int32_t stride = width * 4;
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
          SPA_POD_Int(stride * height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
          SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_region)))))};
  pw_stream_update_params(f->stream, params, f->crop ? 2 : 1);
  f->negotiated = true;
  say("format %dx%d\n", width, height);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* f = static_cast<Feeder*>(data);
  if (state == PW_STREAM_STATE_ERROR) say("error %s\n", error != nullptr ? error : "stream error");
  if (state == PW_STREAM_STATE_STREAMING) {
    timespec first{0, 1}, interval{0, long(1'000'000'000 / f->fps)};
    pw_loop_update_timer(pw_main_loop_get_loop(f->loop), f->timer, &first, &interval, false);
  }
}

void open_sink(Feeder* f, const char* serial) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    return e;
  }();
  f->stream = pw_stream_new(f->core, "test_feeder",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_TARGET_OBJECT, serial, nullptr));
  pw_stream_add_listener(f->stream, &f->stream_listener, &events, f);
  uint8_t bytes[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* format = format_pod(f, &b);
  pw_stream_connect(f->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER |
                                                 PW_STREAM_FLAG_MAP_BUFFERS),
                    &format, 1);
}

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* f = static_cast<Feeder*>(data);
  if (f->stream != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  if (description != nullptr && serial != nullptr && std::strcmp(description, "KAVREN Camera Input") == 0) {
    open_sink(f, serial);
  }
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Feeder*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  Feeder f;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--size") {
      std::sscanf(argv[++i], "%dx%d", &f.width, &f.height);
    } else if (arg == "--solid") {
      f.solid = true;
      f.colour = uint32_t(std::strtoul(value, nullptr, 16));
      ++i;
    } else if (arg == "--fps") {
      f.fps = std::atoi(argv[++i]);
    } else if (arg == "--frames") {
      f.frames = std::atol(argv[++i]);
    } else if (arg == "--rgb") {
      f.rgb = true;
    } else if (arg == "--short") {
      f.short_buffers = true;
    } else if (arg == "--crop") {
      f.crop = true;
    } else if (arg == "--stamp") {
      f.stamp = true;
    } else if (arg == "--resize") {
      std::istringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        int w = 0, h = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &w, &h) == 2) f.resizes.emplace_back(w, h);
      }
    }
  }
  pw_init(&argc, &argv);
  f.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(f.loop);
  for (int s : {SIGINT, SIGTERM}) pw_loop_add_signal(loop, s, on_signal, &f);
  f.timer = pw_loop_add_timer(loop, on_timer, &f);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  f.core = pw_context_connect(context, nullptr, 0);
  if (f.core == nullptr) {
    say("error no PipeWire server\n");
    return 2;
  }
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
  }();
  f.registry = pw_core_get_registry(f.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(f.registry, &f.registry_listener, &registry_events, &f);
  pw_main_loop_run(f.loop);
  if (f.stream != nullptr) pw_stream_destroy(f.stream);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(f.registry));
  pw_core_disconnect(f.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(f.loop);
  pw_deinit();
  return 0;
}
