// kavren_audiod beside PipeWire's own pw-loopback, each as the loopback between a sink node and a
// source node on a private PipeWire with WirePlumber, at a forced quantum. One process plays a
// counting signal into the sink and records the source in the same graph: each frame carries the
// graph position it was played at, so the recorder sees the delay of every frame (reported: the
// delay most frames had, and the range) and every glitch (a jump or a stretch of silence). The
// CPU time of the loopback program and of the server is read from /proc before and after: a
// loopback that drives the graph pays for the cycles itself, one that follows leaves that to the
// server's driver, so only the two together compare.
//
//   kavren_audiod_bench [--seconds N] [--quantum Q]...   (default: 5 s at 1024 and 256)
//   kavren_audiod_bench --help
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "pipewire_instance.h"

namespace {

using kavren::test::ChildProcess;
using kavren::test::PipeWireInstance;

constexpr uint32_t kRate = 48000;
// A frame carries its play position as k / 2^23, exact in float, with k from 1 to 2^23 - 1 so
// that no played frame is silence.
constexpr int64_t kWrap = int64_t{1} << 23;
constexpr int64_t kLabels = kWrap - 1;
float label(int64_t position) { return static_cast<float>(position % kLabels + 1) / static_cast<float>(kWrap); }

struct Probe {
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  spa_hook player_listener = {}, recorder_listener = {};
  // Written by the real-time thread, read once the streams stopped.
  bool locked = false;
  bool in_silence = false;
  int64_t expected = 0;
  std::atomic<bool> measuring{false};  // the warm-up is left out
  std::atomic<uint64_t> frames{0}, discontinuities{0};
  int64_t min_delay = INT64_MAX, max_delay = INT64_MIN;
  std::vector<uint64_t> delays = std::vector<uint64_t>(1 << 16);  // frames per delay, made before the streams
};

// The graph position of the cycle under way, from its clock's time: the same for every stream in
// the graph whenever each joined it (a stream's own tick count starts when it first runs).
int64_t ticks(pw_stream* stream) {
  pw_time time = {};
  pw_stream_get_time_n(stream, &time, sizeof time);
  if (time.rate.num == 0 || time.rate.denom == 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(time.now) * time.rate.denom / (int64_t{SPA_NSEC_PER_SEC} * time.rate.num));
}

void on_play(void* data) {
  auto* probe = static_cast<Probe*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(probe->player);
  if (buffer == nullptr) return;
  spa_data& plane = buffer->buffer->datas[0];
  const auto room = plane.maxsize / 8;
  const auto count = static_cast<uint32_t>(buffer->requested != 0 ? std::min<uint64_t>(buffer->requested, room) : room);
  auto* out = static_cast<float*>(plane.data);
  const int64_t position = ticks(probe->player);
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = out[2 * i + 1] = label(position + i);
  }
  plane.chunk->offset = 0;
  plane.chunk->stride = 8;
  plane.chunk->size = count * 8;
  pw_stream_queue_buffer(probe->player, buffer);
}

void on_record(void* data) {
  auto* probe = static_cast<Probe*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(probe->recorder);
  if (buffer == nullptr) return;
  const spa_data& plane = buffer->buffer->datas[0];
  const auto* in = static_cast<const float*>(plane.data);
  const uint32_t count = plane.chunk->size / 8;
  const int64_t position = ticks(probe->recorder);
  // A glitch is a place where the played order breaks: a jump, or a stretch of silence.
  for (uint32_t i = 0; i < count; ++i) {
    const bool silent = in[2 * i] == 0.0f;
    const auto played = static_cast<int64_t>(in[2 * i] * static_cast<float>(kWrap)) - 1;
    const bool measuring = probe->measuring.load(std::memory_order_relaxed);
    if (!probe->locked) {
      if (silent) continue;  // before the first played frame arrives
      probe->locked = true;
    } else if (silent) {
      if (!probe->in_silence && measuring) probe->discontinuities.fetch_add(1, std::memory_order_relaxed);
      probe->in_silence = true;
      probe->frames.fetch_add(1, std::memory_order_relaxed);
      continue;
    } else if (played != probe->expected && !probe->in_silence && measuring) {
      probe->discontinuities.fetch_add(1, std::memory_order_relaxed);
    }
    probe->in_silence = false;
    probe->expected = (played + 1) % kLabels;
    probe->frames.fetch_add(1, std::memory_order_relaxed);
    if (!measuring) continue;
    const int64_t delay = ((position + i - played) % kLabels + kLabels) % kLabels;
    probe->min_delay = std::min(probe->min_delay, delay);
    probe->max_delay = std::max(probe->max_delay, delay);
    if (delay < static_cast<int64_t>(probe->delays.size())) ++probe->delays[static_cast<size_t>(delay)];
  }
  pw_stream_queue_buffer(probe->recorder, buffer);
}

// The sum of one count over every thread of the process, each read from a file of its /proc entry.
template <typename Read>
uint64_t sum_over_threads(pid_t pid, const char* file_name, Read read) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream file(task.path() / file_name);
    total += read(file);
  }
  return total;
}

// CPU time of every thread of the process, in seconds (the scheduler's nanosecond count).
double cpu_seconds(pid_t pid) {
  const uint64_t ns = sum_over_threads(pid, "schedstat", [](std::ifstream& file) {
    unsigned long long on_cpu = 0;
    return file >> on_cpu ? uint64_t(on_cpu) : uint64_t(0);
  });
  return static_cast<double>(ns) / 1e9;
}

// How often the threads of the process were switched in: each time one sleeps and is woken (or is
// preempted), the kernel counts a context switch.
uint64_t context_switches(pid_t pid) {
  return sum_over_threads(pid, "status", [](std::ifstream& file) {
    uint64_t switches = 0;
    for (std::string line; std::getline(file, line);) {
      unsigned long long count = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &count) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &count) == 1) {
        switches += count;
      }
    }
    return switches;
  });
}

struct Result {
  double cpu_ms_per_audio_second = 0;
  double switches_per_cycle = 0;
  double server_cpu_ms_per_audio_second = 0;
  int64_t min_delay = 0, max_delay = 0, usual_delay = 0;
  uint64_t frames = 0, discontinuities = 0;
  bool ok = false;
};

bool node_exists(const PipeWireInstance& pw, const std::string& name) {
  return pw.tool({"pw-cli", "ls", "Node"}).find("node.name = \"" + name + "\"") != std::string::npos;
}

Result measure(const PipeWireInstance& pw, ChildProcess& loopback, const std::string& sink, const std::string& source,
               double seconds, uint32_t quantum) {
  Result result;
  if (!kavren::test::eventually([&] { return node_exists(pw, sink) && node_exists(pw, source); })) return result;
  pw_thread_loop* loop = pw_thread_loop_new("bench", nullptr);
  pw_thread_loop_start(loop);
  auto probe = std::make_unique<Probe>();
  static constexpr pw_stream_events kPlay = [] {
    pw_stream_events e = {};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_play;
    return e;
  }();
  static constexpr pw_stream_events kRecord = [] {
    pw_stream_events e = {};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_record;
    return e;
  }();
  pw_thread_loop_lock(loop);
  probe->recorder = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "kavren-bench-record",
                                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                           PW_KEY_TARGET_OBJECT, source.c_str(), nullptr),
                                         &kRecord, probe.get());
  probe->player = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "kavren-bench-play",
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                         PW_KEY_TARGET_OBJECT, sink.c_str(), nullptr),
                                       &kPlay, probe.get());
  for (auto [stream, direction] : {std::pair{probe->recorder, PW_DIRECTION_INPUT}, std::pair{probe->player, PW_DIRECTION_OUTPUT}}) {
    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_audio_info_raw raw = {};
    raw.format = SPA_AUDIO_FORMAT_F32;
    raw.rate = kRate;
    raw.channels = 2;
    raw.position[0] = SPA_AUDIO_CHANNEL_FL;
    raw.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
    pw_stream_connect(stream, direction, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
  }
  pw_thread_loop_unlock(loop);

  // Measured after a second of audio came back, for the given seconds of audio.
  kavren::test::eventually([&] { return probe->frames.load() > kRate; });
  probe->measuring = true;
  const double cpu_before = cpu_seconds(loopback.pid());
  const double server_cpu_before = cpu_seconds(pw.server_pid());
  const uint64_t switches_before = context_switches(loopback.pid());
  const uint64_t frames_before = probe->frames.load();
  const auto wanted = static_cast<uint64_t>(seconds * kRate);
  while (probe->frames.load() - frames_before < wanted && loopback.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu = cpu_seconds(loopback.pid()) - cpu_before;
  const double server_cpu = cpu_seconds(pw.server_pid()) - server_cpu_before;
  const uint64_t switches = context_switches(loopback.pid()) - switches_before;
  const uint64_t frames = probe->frames.load() - frames_before;

  pw_thread_loop_lock(loop);
  pw_stream_destroy(probe->player);
  pw_stream_destroy(probe->recorder);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);

  result.ok = frames > 0;
  result.frames = frames;
  result.discontinuities = probe->discontinuities.load();
  result.min_delay = probe->min_delay;
  result.max_delay = probe->max_delay;
  result.usual_delay = std::max_element(probe->delays.begin(), probe->delays.end()) - probe->delays.begin();
  const double audio_seconds = static_cast<double>(frames) / kRate;
  result.cpu_ms_per_audio_second = frames > 0 ? 1000.0 * cpu / audio_seconds : 0;
  result.server_cpu_ms_per_audio_second = frames > 0 ? 1000.0 * server_cpu / audio_seconds : 0;
  result.switches_per_cycle = frames > 0 ? static_cast<double>(switches) * quantum / static_cast<double>(frames) : 0;
  return result;
}

void print(const char* what, uint32_t quantum, const Result& r) {
  if (!r.ok) {
    std::printf("%-14s quantum %4u: no audio came back\n", what, quantum);
    return;
  }
  std::printf("%-14s quantum %4u: CPU %6.2f ms per s of audio (server %6.2f, together %6.2f), "
              "%.2f wake-ups per cycle, delay %lld frames (%.2f quanta; %lld..%lld), %llu frames, %llu glitches\n",
              what, quantum, r.cpu_ms_per_audio_second, r.server_cpu_ms_per_audio_second,
              r.cpu_ms_per_audio_second + r.server_cpu_ms_per_audio_second, r.switches_per_cycle,
              static_cast<long long>(r.usual_delay),
              static_cast<double>(r.usual_delay) / quantum, static_cast<long long>(r.min_delay),
              static_cast<long long>(r.max_delay), static_cast<unsigned long long>(r.frames),
              static_cast<unsigned long long>(r.discontinuities));
  std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: kavren_audiod_bench [--seconds N] [--quantum Q]...\n"
    "  --seconds N   seconds of audio measured per loopback and quantum (default 5)\n"
    "  --quantum Q   a graph quantum in frames, 16 to 8192; repeat for more (default 1024 and 256)\n";

struct Options {
  double seconds = 5;
  std::vector<uint32_t> quanta;
};

// The whole text as a number within [low, high], or nothing.
template <typename T>
std::optional<T> number(const char* text, T low, T high) {
  T value{};
  const char* end = text + std::strlen(text);
  const auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || !(value >= low && value <= high)) return std::nullopt;
  return value;
}

// The options, or nothing when one is unknown, lacks its value or has a value out of range.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return std::nullopt;
    if (option == "--seconds") {
      const auto seconds = number(value, 0.1, 86400.0);
      if (!seconds) return std::nullopt;
      options.seconds = *seconds;
    } else if (option == "--quantum") {
      const auto quantum = number<uint32_t>(value, 16, 8192);
      if (!quantum) return std::nullopt;
      options.quanta.push_back(*quantum);
    } else {
      return std::nullopt;
    }
  }
  if (options.quanta.empty()) options.quanta = {1024, 256};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  pw_init(nullptr, nullptr);
  for (uint32_t quantum : options->quanta) {
    PipeWireInstance pw;
    if (!pw.ok()) {
      std::fprintf(stderr, "no private PipeWire: %s\n", pw.error().c_str());
      return 1;
    }
    pw.tool({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)});
    {
      auto daemon = ChildProcess::start({KAVREN_AUDIOD, KAVREN_AUDIO_BUNDLE});
      print("kavren_audiod", quantum,
            measure(pw, *daemon, "KAVRENAudioDevice_UID.output", "KAVRENAudioDevice_UID.input", options->seconds, quantum));
    }
    {
      auto loopback = ChildProcess::start(
          {kavren::test::find_program("pw-loopback"), "--capture-props=media.class=Audio/Sink node.name=bench.sink",
           "--playback-props=media.class=Audio/Source node.name=bench.source"});
      print("pw-loopback", quantum, measure(pw, *loopback, "bench.sink", "bench.source", options->seconds, quantum));
    }
  }
  pw_deinit();
  return 0;
}
