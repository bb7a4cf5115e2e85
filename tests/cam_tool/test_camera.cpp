// A camera for the integration tests and benchmarks: a PipeWire video source node that drives
// itself at a fixed rate and shows the test bars in one picture format.
//
//   kavren_test_camera NODE_NAME DESCRIPTION FORMAT WIDTH HEIGHT FPS [MODE]
//
// FORMAT: bgra, rgb, yuy2, mjpeg, or gray (a format nobody converts). MODE: short (every other frame
// is shorter than its rows), corrupt (every other MJPEG frame is cut in half), flagged (every other
// frame is marked corrupted), empty (every other frame holds no bytes), outside (every other frame
// starts past the end of its buffer), vanish (the program ends as soon as a consumer has agreed on
// a format).
// SIGTERM or SIGINT end it; it then prints "sent N" (the frames it produced) on standard output.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_pictures.h"

namespace {

struct Camera {
  std::string format;
  int width = 0, height = 0, fps = 0;
  std::string mode;
  std::vector<uint8_t> frame;  // one picture in the camera's format
  int32_t stride = 0;          // 0 for MJPEG
  uint64_t sent = 0;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
};

void make_frame(Camera& cam) {
  kavren::test::Picture picture = kavren::test::bars_picture(cam.format, cam.width, cam.height);
  cam.frame = std::move(picture.bytes);
  cam.stride = picture.stride;
}

const spa_pod* build_format(spa_pod_builder* b, const Camera& cam) {
  const spa_rectangle size{uint32_t(cam.width), uint32_t(cam.height)};
  const spa_fraction rate{uint32_t(cam.fps), 1};
  if (cam.format == "mjpeg") {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  }
  const spa_video_format format = cam.format == "bgra"   ? SPA_VIDEO_FORMAT_BGRA
                                  : cam.format == "rgb"  ? SPA_VIDEO_FORMAT_RGB
                                  : cam.format == "yuy2" ? SPA_VIDEO_FORMAT_YUY2
                                                         : SPA_VIDEO_FORMAT_GRAY8;
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

void on_process(void* data) {
  auto* cam = static_cast<Camera*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(cam->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr) {
    size_t size = std::min<size_t>(cam->frame.size(), d.maxsize);
    std::memcpy(d.data, cam->frame.data(), size);
    const bool odd = cam->sent % 2 == 1;
    if (odd && (cam->mode == "short" || cam->mode == "corrupt")) size /= 2;
    if (odd && cam->mode == "empty") size = 0;
    d.chunk->offset = odd && cam->mode == "outside" ? d.maxsize : 0;
    d.chunk->size = uint32_t(size);
    d.chunk->stride = cam->stride;
    d.chunk->flags = odd && cam->mode == "flagged" ? SPA_CHUNK_FLAG_CORRUPTED : 0;
  }
  ++cam->sent;
  pw_stream_queue_buffer(cam->stream, b);
}

void on_timer(void* data, uint64_t) { pw_stream_trigger_process(static_cast<Camera*>(data)->stream); }

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* cam = static_cast<Camera*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "stream error: %s\n", error ? error : "");
    pw_main_loop_quit(cam->loop);
  }
  timespec first{0, 1}, interval{0, long(SPA_NSEC_PER_SEC / cam->fps)};
  const bool run = state == PW_STREAM_STATE_STREAMING && pw_stream_is_driving(cam->stream);
  pw_loop_update_timer(pw_main_loop_get_loop(cam->loop), cam->timer, run ? &first : nullptr,
                       run ? &interval : nullptr, false);
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* cam = static_cast<Camera*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  if (cam->mode == "vanish") {
    pw_main_loop_quit(cam->loop);
    return;
  }
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const int size = cam->format == "mjpeg" ? cam->width * cam->height * 4 : int(cam->frame.size());
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(cam->stride)))};
  pw_stream_update_params(cam->stream, params, 1);
}

void quit(void* data, int) { pw_main_loop_quit(static_cast<Camera*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s NODE_NAME DESCRIPTION FORMAT W H FPS [MODE]\n", argv[0]);
    return 1;
  }
  pw_init(&argc, &argv);
  Camera cam;
  cam.format = argv[3];
  cam.width = std::atoi(argv[4]);
  cam.height = std::atoi(argv[5]);
  cam.fps = std::max(1, std::atoi(argv[6]));
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1],
                                           PW_KEY_NODE_DESCRIPTION, argv[2], nullptr);
  if (argc > 7) cam.mode = argv[7];
  make_frame(cam);

  cam.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(cam.loop);
  pw_loop_add_signal(loop, SIGINT, quit, &cam);
  pw_loop_add_signal(loop, SIGTERM, quit, &cam);
  cam.timer = pw_loop_add_timer(loop, on_timer, &cam);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "cannot connect to PipeWire\n");
    return 1;
  }
  cam.stream = pw_stream_new(core, argv[1], props);
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  spa_hook listener{};
  pw_stream_add_listener(cam.stream, &listener, &events, &cam);
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[] = {build_format(&b, cam)};
  pw_stream_connect(cam.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_main_loop_run(cam.loop);
  std::printf("sent %llu\n", static_cast<unsigned long long>(cam.sent));
  pw_stream_destroy(cam.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(cam.loop);
  pw_deinit();
  return 0;
}
