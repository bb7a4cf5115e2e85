#include "device_nodes.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "clock_driver.h"

namespace kavren::audiod {

struct DeviceNodes::Node {
  DeviceNodes* owner = nullptr;
  DeviceIo* io = nullptr;
  StreamDescription stream;
  pw_stream* pw = nullptr;
  spa_hook listener = {};
  bool running = false;
  bool settled = false;  // the server took the node, or refused it
  StreamPosition position;  // real-time thread only
  std::unique_ptr<ClockDriver> driver;  // on the node that drives the device's graph
};

namespace {

using Node = DeviceNodes::Node;

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* node = static_cast<Node*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "kavren_audiod: node %u: %s\n", node->stream.id, error != nullptr ? error : "error");
  }
  node->owner->set_running(*node, state == PW_STREAM_STATE_STREAMING);
  if (node->driver) node->driver->set_streaming(state == PW_STREAM_STATE_STREAMING);
  if (state == PW_STREAM_STATE_ERROR || state >= PW_STREAM_STATE_PAUSED) node->owner->settled(*node);
}

void on_io_changed(void* data, uint32_t id, void* area, uint32_t size) {
  auto* node = static_cast<Node*>(data);
  if (node->driver) node->driver->io_changed(id, area, size);
}

UInt32 stride_of(const Node& node) { return node.stream.channels * sizeof(float); }

// The graph clock's time of the cycle under way. A driving node starts its cycle before the
// stream copies the new clock, so it takes the time from its driver.
int64_t cycle_time(const Node& node) {
  int64_t ns = 0;
  uint32_t frames = 0;
  if (node.driver && node.driver->current_cycle(&ns, &frames)) return ns;
  pw_time time = {};
  pw_stream_get_time_n(node.pw, &time, sizeof time);
  return time.now;
}

// How many frames an input gives this cycle: the length of the cycle it drives, else what the
// graph asks of it (none when it asks nothing). A driver makes exactly one cycle's worth: more
// would pile up in the stream's converter, which then asks for nothing and stops the node.
UInt32 frames_to_give(const Node& node, const pw_buffer& buffer, UInt32 room) {
  int64_t ns = 0;
  uint32_t frames = 0;
  if (node.driver && node.driver->current_cycle(&ns, &frames)) return std::min(frames, room);
  return static_cast<UInt32>(std::min<uint64_t>(buffer.requested, room));
}

// Real-time thread: what an application played, handed to the device's output stream.
void on_sink_process(void* data) {
  auto* node = static_cast<Node*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(node->pw);
  if (buffer == nullptr) return;
  const spa_data& plane = buffer->buffer->datas[0];
  if (plane.data != nullptr && plane.chunk != nullptr) {
    const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
    const uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
    const auto* frames = reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + offset);
    node->io->write_output(node->position, node->stream.id, frames, size / stride_of(*node), node->stream.channels,
                           cycle_time(*node));
  }
  pw_stream_queue_buffer(node->pw, buffer);
}

// Real-time thread: the device's input stream, handed to the applications that record.
void on_source_process(void* data) {
  auto* node = static_cast<Node*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(node->pw);
  if (buffer == nullptr) return;
  spa_data& plane = buffer->buffer->datas[0];
  if (plane.data != nullptr && plane.chunk != nullptr) {
    const UInt32 stride = stride_of(*node);
    const auto room = static_cast<UInt32>(plane.maxsize / stride);
    const UInt32 count = frames_to_give(*node, *buffer, room);
    node->io->read_input(node->position, node->stream.id, static_cast<float*>(plane.data), count,
                         node->stream.channels, cycle_time(*node));
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<int32_t>(stride);
    plane.chunk->size = count * stride;
  }
  pw_stream_queue_buffer(node->pw, buffer);
}

// Real-time thread, from the clock driver: the driving node starts a cycle. An input produces its
// buffer, and queueing it starts the graph; an output, which only takes in, has the stream start it.
void start_cycle(void* data) {
  auto* node = static_cast<Node*>(data);
  if (node->stream.input) {
    on_source_process(data);
  } else {
    pw_stream_trigger_process(node->pw);
  }
}

constexpr pw_stream_events events_with(void (*process)(void*)) {
  pw_stream_events events = {};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.process = process;
  events.io_changed = on_io_changed;
  return events;
}

constexpr pw_stream_events kSinkEvents = events_with(on_sink_process);
constexpr pw_stream_events kSourceEvents = events_with(on_source_process);

// Every node of a device is scheduled in one group, so all of them always run in the same graph
// cycle under one driver: the device's own (one of its nodes), or a sound card linked to them,
// which outranks it. A priority above zero also puts it before the video nodes, which never drive
// audio then while it runs.
constexpr const char* kDriverPriority = "100";

// `plugin` is given to the node that drives.
bool connect(Node& node, pw_core* core, const DeviceDescription& device, AudioServerPlugInDriverRef plugin) {
  const bool drives = plugin != nullptr;
  const StreamDescription& stream = node.stream;
  const std::string name = node_name(device, stream);
  const std::string group = "kavren-audiod." + device.uid;
  std::string rate = "1/";
  rate.append(std::to_string(static_cast<uint32_t>(stream.rate)));
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, stream.input ? "Audio/Source" : "Audio/Sink",
      PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, device.name.c_str(), PW_KEY_NODE_NICK,
      device.name.c_str(), PW_KEY_NODE_RATE, rate.c_str(), PW_KEY_NODE_GROUP, group.c_str(), "kavren.device.uid",
      device.uid.c_str(), nullptr);
  if (drives) pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, kDriverPriority);
  node.pw = pw_stream_new(core, name.c_str(), props);
  if (node.pw == nullptr) return false;
  if (drives) {
    pw_loop* data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(pw_core_get_context(core)));
    node.driver = std::make_unique<ClockDriver>(data_loop, start_cycle, &node, plugin, device.id, *node.io);
  }
  pw_stream_add_listener(node.pw, &node.listener, stream.input ? &kSourceEvents : &kSinkEvents, &node);

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_audio_info_raw raw = {};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = static_cast<uint32_t>(stream.rate);
  raw.channels = std::min<uint32_t>(stream.channels, SPA_AUDIO_MAX_CHANNELS);
  if (raw.channels == 2) {
    raw.position[0] = SPA_AUDIO_CHANNEL_FL;
    raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    raw.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  spa_process_latency_info latency = {};
  latency.rate = stream.latency;
  const spa_pod* params[] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw),
      spa_process_latency_build(&builder, SPA_PARAM_ProcessLatency, &latency),
  };
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                                  (drives ? PW_STREAM_FLAG_DRIVER : 0));
  return pw_stream_connect(node.pw, stream.input ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                           params, 2) == 0;
}

// The device's first input drives (its node produces at the start of a cycle, as a capture device
// does), else its first output.
size_t driving_stream(const std::vector<StreamDescription>& streams) {
  const auto input = std::find_if(streams.begin(), streams.end(), [](const StreamDescription& s) { return s.input; });
  return input != streams.end() ? size_t(input - streams.begin()) : 0;
}

void destroy(Node& node) {
  node.driver.reset();  // the timer goes before the stream it triggers
  spa_hook_remove(&node.listener);
  pw_stream_destroy(node.pw);  // waits for the real-time thread to leave the node
}

}  // namespace

std::string node_name(const DeviceDescription& device, const StreamDescription& stream) {
  std::string name = device.uid;
  name.append(stream.input ? ".input" : ".output");
  if (stream.index > 0) name.append(".").append(std::to_string(stream.index + 1));
  return name;
}

DeviceNodes::DeviceNodes(pw_core* core, AudioServerPlugInDriverRef driver, DeviceDescription device,
                         std::function<void()> published)
    : device_(std::move(device)), io_(driver, device_.id), published_(std::move(published)) {
  const size_t drives = driving_stream(device_.streams);
  for (size_t i = 0; i < device_.streams.size(); ++i) {
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->io = &io_;
    node->stream = device_.streams[i];
    if (!connect(*node, core, device_, i == drives ? driver : nullptr)) {
      std::fprintf(stderr, "kavren_audiod: cannot publish %s\n", node_name(device_, node->stream).c_str());
      if (node->pw != nullptr) destroy(*node);
      continue;
    }
    nodes_.push_back(std::move(node));
  }
}

DeviceNodes::~DeviceNodes() {
  for (const auto& node : nodes_) destroy(*node);
  io_.stop();
}

void DeviceNodes::settled(Node& node) {
  if (node.settled) return;
  node.settled = true;
  if (++settled_nodes_ == nodes_.size() && published_) published_();
}

void DeviceNodes::set_running(Node& node, bool running) {
  if (node.running == running) return;
  node.running = running;
  if (running) {
    if (running_nodes_++ == 0) io_.start();
  } else {
    if (--running_nodes_ == 0) io_.stop();
  }
}

}  // namespace kavren::audiod
