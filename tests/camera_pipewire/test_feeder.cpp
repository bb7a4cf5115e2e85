// test_feeder: a plain PipeWire producer linked to "KAVREN Camera Input", as any program could
// make one. Options: --size WxH (1920x1080), --solid AARRGGBB (else a gradient), --fps N (30),
// --frames N (then it stays linked and sends nothing more), --rgb (offers RGB instead of BGRA),
// --short (every buffer claims one row less than the picture needs), --crop (the format is the
// largest, 3840x2160, and each buffer's crop metadata gives its picture's size; a picture too
// large for the buffer is sent as a full buffer that says its size), --resize WxH[,WxH...] (with
// --crop: at each SIGUSR1 the picture takes the next of these sizes), --stamp (each picture
// carries its frame number and publish time, host/frame_stamp.h).
// As a hostile feeder: --bad CASE (every buffer's chunk or crop says CASE, below), --memfd MODE
// (it allocates its buffers itself, each a memfd: sealed, unsealed, truncated to nothing once it
// streams, or short of what the buffer declares), --target SERIAL (the node to feed, as if its
// serial had been guessed, instead of finding "KAVREN Camera Input"), --restricted (before
// anything else it lowers its own permissions as the camera portal leaves a sandboxed application
// allowed to use cameras: the core, itself and the camera sources only; then prints "sees
// DESCRIPTION" for every node it can see), --link-to ID (with --restricted: asks the server for a
// link from the camera source it may use into node ID). With --bad or --memfd every byte of its memory holds the --solid colour.
// Lines on standard output: "format WxH", "sent N at T" once all --frames are out (T: when the last
// one was queued, in nanoseconds of CLOCK_MONOTONIC), "sees ...",
// "linked", "link error TEXT", "error TEXT".
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// A buffer's memory the feeder allocated itself (--memfd).
struct OwnMemory {
  int fd = -1;
  void* data = MAP_FAILED;
  size_t mapped = 0;
};

struct Feeder {
  int width = 1920, height = 1080, fps = 30;
  long frames = 0;  // 0: for ever
  bool solid = false, rgb = false, short_buffers = false, stamp = false, crop = false;
  std::vector<std::pair<int, int>> resizes;
  uint32_t colour = 0;
  std::string bad, memfd, target;
  bool restricted = false, limited = false, truncated = false;
  uint32_t link_to = SPA_ID_INVALID;
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  int sync_seq = -1;
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  std::vector<uint32_t> cameras;    // camera source nodes seen before --restricted lowers permissions
  std::vector<uint32_t> factories;  // and the server's factories
  std::vector<std::pair<uint32_t, uint32_t>> ports;  // and output ports: id, node
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  pw_proxy* link = nullptr;
  spa_hook link_listener{};
  spa_source* timer = nullptr;
  bool negotiated = false;
  long sent = 0;
  std::vector<OwnMemory> own;
};

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  std::fflush(stdout);
}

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

bool hostile(const Feeder* f) { return !f->bad.empty() || !f->memfd.empty(); }

// Every byte of the buffer's memory in the feeder's colour: whatever part of it is shown, it is
// the feeder's own picture.
void fill_memory(Feeder* f, pw_buffer* b) {
  const spa_data& d = b->buffer->datas[0];
  size_t bytes = d.maxsize;
  for (const OwnMemory& m : f->own) {
    if (m.data == d.data) bytes = m.mapped;
  }
  kavren::test::fill_solid(static_cast<uint8_t*>(d.data), int(bytes / 4), 1, bytes, f->colour);
}

// What --bad CASE makes of a buffer's chunk and crop metadata.
void spoil(Feeder* f, spa_data& d, spa_meta_region* crop) {
  const std::string& c = f->bad;
  spa_chunk& chunk = *d.chunk;
  if (c == "empty") chunk.size = 0;
  if (c == "offset-past-end") chunk.offset = d.maxsize;
  if (c == "stride-0") chunk.stride = 0;
  if (c == "stride-negative") chunk.stride = -chunk.stride;
  if (c == "stride-2^31") chunk.stride = INT32_MIN;
  if (crop == nullptr) return;
  if (c == "crop-negative") crop->region.position.x = -1;
  if (c == "crop-huge") crop->region = SPA_REGION(0, 0, 16385, 1);
  if (c == "crop-0x0") crop->region = SPA_REGION(0, 0, 0, 0);
  // A row 2^33 bytes in, whose needed size once wrapped to nothing.
  for (const uint32_t w : {16u, 16384u}) {
    if (c != "crop-wrap-" + std::to_string(w)) continue;
    crop->region = SPA_REGION(INT32_MAX - int32_t(w) + 1, INT32_MAX, w, 1);
    chunk.stride = 0;
  }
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
  if (hostile(f)) {
    if (!f->truncated) fill_memory(f, b);
  } else if (size <= d.maxsize) {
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
  spoil(f, d, crop);
  const uint64_t queued_ns = kavren::host::monotonic_now_ns();
  pw_stream_queue_buffer(f->stream, b);
  pw_stream_trigger_process(f->stream);
  if (++f->sent == f->frames) say("sent %ld at %llu\n", f->sent, static_cast<unsigned long long>(queued_ns));
}

// --resize: the next size, for the frames from now on.
void on_next_size(void* data, int) {
  auto* f = static_cast<Feeder*>(data);
  if (f->resizes.empty()) return;
  std::tie(f->width, f->height) = f->resizes.front();
  f->resizes.erase(f->resizes.begin());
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

// --memfd: a memfd per buffer, sealed or not, of the declared size or half of it, mapped here.
void on_add_buffer(void* data, pw_buffer* buffer) {
  auto* f = static_cast<Feeder*>(data);
  spa_data& d = buffer->buffer->datas[0];
  const size_t declared = size_t(format_width(f)) * 4 * size_t(format_height(f));
  OwnMemory m;
  m.fd = memfd_create("test_feeder", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  m.mapped = f->memfd == "short" ? declared / 2 : declared;
  if (m.fd < 0 || ftruncate(m.fd, off_t(m.mapped)) != 0) return say("error cannot make a memfd\n");
  if ((f->memfd == "sealed" || f->memfd == "short") &&
      fcntl(m.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return say("error cannot seal a memfd\n");
  }
  m.data = mmap(nullptr, m.mapped, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
  if (m.data == MAP_FAILED) return say("error cannot map a memfd\n");
  d.type = SPA_DATA_MemFd;
  d.flags = SPA_DATA_FLAG_READWRITE;
  d.fd = m.fd;
  d.mapoffset = 0;
  d.maxsize = uint32_t(declared);
  d.data = m.data;
  f->own.push_back(m);
}

void on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* f = static_cast<Feeder*>(data);
  const void* memory = buffer->buffer->datas[0].data;
  std::erase_if(f->own, [&](const OwnMemory& m) {
    if (m.data != memory) return false;
    munmap(m.data, m.mapped);
    close(m.fd);
    return true;
  });
}

void on_link_error(void* data, int, int, const char* message) {
  say("link error %s\n", message != nullptr ? message : "");
  (void)data;
}

void on_link_bound(void*, uint32_t) { say("linked\n"); }

// A link of its own from the camera source it may use to node --link-to, through the server's
// link factory.
void link_to(Feeder* f) {
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = on_link_bound;
    e.error = on_link_error;
    return e;
  }();
  auto port = std::find_if(f->ports.begin(), f->ports.end(), [&](const auto& p) {
    return std::count(f->cameras.begin(), f->cameras.end(), p.second) != 0;
  });
  if (port == f->ports.end()) return say("link error no camera source to link from\n");
  const std::string output_node = std::to_string(port->second), output_port = std::to_string(port->first);
  const std::string input = std::to_string(f->link_to);
  pw_properties* props =
      pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, output_node.c_str(), PW_KEY_LINK_OUTPUT_PORT, output_port.c_str(),
                        PW_KEY_LINK_INPUT_NODE, input.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
  f->link = static_cast<pw_proxy*>(
      pw_core_create_object(f->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (f->link != nullptr) pw_proxy_add_listener(f->link, &f->link_listener, &events, f);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* f = static_cast<Feeder*>(data);
  if (state == PW_STREAM_STATE_ERROR) say("error %s\n", error != nullptr ? error : "stream error");
  if (state == PW_STREAM_STATE_STREAMING && f->memfd == "truncated" && !f->truncated) {
    for (const OwnMemory& m : f->own) (void)ftruncate(m.fd, 0);  // no byte of it is written after this
    f->truncated = true;
  }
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
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    return e;
  }();
  static const pw_stream_events mapped_events = [] {
    pw_stream_events e = events;
    e.add_buffer = nullptr;
    e.remove_buffer = nullptr;
    return e;
  }();
  f->stream = pw_stream_new(f->core, "test_feeder",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_TARGET_OBJECT, serial, nullptr));
  const bool own_memory = !f->memfd.empty();
  pw_stream_add_listener(f->stream, &f->stream_listener, own_memory ? &events : &mapped_events, f);
  uint8_t bytes[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* format = format_pod(f, &b);
  pw_stream_connect(f->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER |
                                                 (own_memory ? PW_STREAM_FLAG_ALLOC_BUFFERS : PW_STREAM_FLAG_MAP_BUFFERS)),
                    &format, 1);
}

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* f = static_cast<Feeder*>(data);
  if (f->restricted && !f->limited && std::strcmp(type, PW_TYPE_INTERFACE_Factory) == 0) f->factories.push_back(id);
  if (f->restricted && !f->limited && std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0 && props != nullptr) {
    const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
    const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
    if (node != nullptr && direction != nullptr && std::strcmp(direction, "out") == 0) {
      f->ports.emplace_back(id, uint32_t(std::strtoul(node, nullptr, 10)));
    }
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  const char* role = spa_dict_lookup(props, PW_KEY_MEDIA_ROLE);
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (f->limited) {
    say("sees %s\n", description != nullptr ? description : "(no description)");
    return;
  }
  if (f->restricted) {
    if (role != nullptr && media_class != nullptr && std::strcmp(role, "Camera") == 0 &&
        std::strcmp(media_class, "Video/Source") == 0) {
      f->cameras.push_back(id);
    }
    return;
  }
  const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
  if (f->stream == nullptr && f->target.empty() && description != nullptr && serial != nullptr &&
      std::strcmp(description, "KAVREN Camera Input") == 0) {
    open_sink(f, serial);
  }
}

void on_core_done(void* data, uint32_t id, int seq) {
  auto* f = static_cast<Feeder*>(data);
  if (id == PW_ID_CORE && seq == f->sync_seq) pw_main_loop_quit(f->loop);
}

// Until the server has answered everything asked so far.
void roundtrip(Feeder* f) {
  f->sync_seq = pw_core_sync(f->core, PW_ID_CORE, f->sync_seq);
  pw_main_loop_run(f->loop);
}

void watch_registry(Feeder* f) {
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
  }();
  if (f->registry != nullptr) {
    spa_hook_remove(&f->registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(f->registry));
  }
  f->registry = pw_core_get_registry(f->core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(f->registry, &f->registry_listener, &registry_events, f);
}

// As the camera portal hands a sandboxed application its connection: no node visible but what the
// session manager grants an application allowed to use cameras, the camera sources (and their
// ports). It may still use the core and the server's factories (to make its stream, or a link).
void restrict_permissions(Feeder* f) {
  roundtrip(f);  // the registry lists the camera sources, the client proxy learns its id
  pw_client* self = pw_core_get_client(f->core);
  const uint32_t self_id = pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(self));
  std::vector<pw_permission> permissions{PW_PERMISSION_INIT(PW_ID_CORE, PW_PERM_R | PW_PERM_X),
                                         PW_PERMISSION_INIT(self_id, PW_PERM_ALL)};
  for (uint32_t factory : f->factories) permissions.push_back(PW_PERMISSION_INIT(factory, PW_PERM_R));
  for (uint32_t camera : f->cameras) permissions.push_back(PW_PERMISSION_INIT(camera, PW_PERM_ALL));
  for (const auto& [port, node] : f->ports) {
    if (std::count(f->cameras.begin(), f->cameras.end(), node) != 0) {
      permissions.push_back(PW_PERMISSION_INIT(port, PW_PERM_ALL));
    }
  }
  permissions.push_back(PW_PERMISSION_INIT(PW_ID_ANY, 0));  // last: the ones above are set while all is allowed
  pw_client_update_permissions(self, uint32_t(permissions.size()), permissions.data());
  roundtrip(f);
  f->limited = true;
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
    } else if (arg == "--bad") {
      f.bad = argv[++i];
    } else if (arg == "--memfd") {
      f.memfd = argv[++i];
    } else if (arg == "--target") {
      f.target = argv[++i];
    } else if (arg == "--restricted") {
      f.restricted = true;
    } else if (arg == "--link-to") {
      f.link_to = uint32_t(std::strtoul(argv[++i], nullptr, 10));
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
  pw_loop_add_signal(loop, SIGUSR1, on_next_size, &f);
  f.timer = pw_loop_add_timer(loop, on_timer, &f);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  f.core = pw_context_connect(context, nullptr, 0);
  if (f.core == nullptr) {
    say("error no PipeWire server\n");
    return 2;
  }
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_core_done;
    return e;
  }();
  pw_core_add_listener(f.core, &f.core_listener, &core_events, &f);
  watch_registry(&f);
  if (f.restricted) restrict_permissions(&f);
  if (!f.target.empty()) open_sink(&f, f.target.c_str());
  if (f.restricted) watch_registry(&f);  // a new registry lists what is visible now
  if (f.restricted && f.link_to != SPA_ID_INVALID) link_to(&f);
  pw_main_loop_run(f.loop);
  if (f.link != nullptr) pw_proxy_destroy(f.link);
  if (f.stream != nullptr) pw_stream_destroy(f.stream);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(f.registry));
  pw_core_disconnect(f.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(f.loop);
  pw_deinit();
  return 0;
}
