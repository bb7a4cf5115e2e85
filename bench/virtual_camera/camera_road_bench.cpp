// The road of a frame across processes, measured: on a private PipeWire, a host thread here
// publishes stamped frames in a region, `kavren_cam feed` carries them to the camera extension,
// and one or four `kavren_view` processes receive them. Per size, rate and number of viewers:
// publish-to-receipt latency in the viewers (the median and the 95th percentile of the medians the
// viewers report each second), frames received per
// second per viewer, and CPU time per published frame of feed and of the extension. Beside them,
// in the same run: one memcpy of the frame, and a bare PipeWire producer -> consumer hop of the
// same frames (latency, and CPU per frame of both ends together). Then 3840x2160 at 30 frames/s
// to four viewers for a minute: the frames each viewer received against the ticks of the camera's
// clock in that time. Last, the figures set against the bare hop: feed and feed plus extension in
// hops, what four viewers cost the extension against one, the latency beyond the hop. With
// several rounds, the cases and hops are measured once per round, one round after the other, and
// the figures set against the hop are the medians over the rounds: one CPU figure of this VM can
// move several-fold between runs of the same work.
//
//   bench_camera_road [--seconds S] [--uhd-seconds S] [--rounds N]
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "frame_region.h"
#include "frame_stamp.h"
#include "pipewire_instance.h"
#include "process.h"

namespace {

using kavren::test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: bench_camera_road [--seconds S] [--uhd-seconds S] [--rounds N]\n"
    "  --seconds S      measurement per case, after 2 s of warm-up (default 8)\n"
    "  --uhd-seconds S  the 3840x2160 case with four viewers (default 60; 0 leaves it out)\n"
    "  --rounds N       measure every case and hop N times, 1 to 20; the comparison takes the\n"
    "                   medians (default 1)\n";

struct Case {
  int width, height, fps, viewers;
};

// What one case measured.
struct Road {
  Case c;
  double latency_median = 0, latency_mean = 0;  // of the viewers' per-second medians, ms
  double feed_cpu = 0, extension_cpu = 0;       // ms per published frame
  long least_received = 0, most_received = 0;   // frames per viewer over the measurement
  double clock_rate = 0;                        // the camera's: what the viewers receive per second
  double elapsed = 0;                           // s
  bool ok = false;
};

struct Hop {
  int width, height, fps;
  double latency_median = 0, latency_mean = 0, cpu = 0;
};

std::vector<uint8_t> gradient(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + i / 4099);
  return p;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// CPU time (user + system) of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double self_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Median time of one memcpy of a frame, alternating between buffers so that no copy is cached.
double memcpy_ms(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2), c(bytes, 3);
  std::vector<double> t;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    std::memcpy(i % 2 ? b.data() : c.data(), a.data(), bytes);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return percentile(t, 0.5);
}

// Publishes stamped frames at a steady rate in a region, as a host does.
class Publisher {
 public:
  Publisher(kavren::host::FrameRegion& region, int w, int h, int fps) : region_(region), w_(w), h_(h), fps_(fps) {
    region_.set_fps(fps);
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    running_ = false;
    thread_.join();
  }
  uint32_t published() const { return published_; }

 private:
  void run() {
    std::vector<uint8_t> picture = gradient(w_, h_);
    auto next = Clock::now();
    for (uint32_t n = 0; running_; ++n) {
      kavren::host::write_frame_stamp(picture.data(), w_, {n, kavren::host::monotonic_now_ns()});
      region_.publish(picture.data(), w_, h_, size_t(w_) * 4);
      published_ = n + 1;
      next += std::chrono::nanoseconds(1'000'000'000 / fps_);
      std::this_thread::sleep_until(next);
    }
  }
  kavren::host::FrameRegion& region_;
  int w_, h_, fps_;
  std::atomic<bool> running_{true};
  std::atomic<uint32_t> published_{0};
  std::thread thread_;
};

// What a viewer printed in its "stats" lines: the median latency and the frame rate of each second.
struct ViewerReport {
  std::vector<double> latencies;  // per-second medians
  double rate = 0;                // frames per second, median of its lines
  long frames = -1;               // its count of frames in the last line
};

ViewerReport read_viewer(const std::string& out, size_t from) {
  ViewerReport r;
  std::istringstream lines(out.substr(std::min(from, out.size())));
  std::vector<double> rates;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stats ", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "fps") rates.push_back(std::atof(value.c_str()));
      if (key == "frames") r.frames = std::atol(value.c_str());
      if (key == "latency_ms" && value != "-") r.latencies.push_back(std::atof(value.c_str()));
    }
  }
  r.rate = percentile(rates, 0.5);
  return r;
}

struct Paths {
  std::string extension, cam, view;
};

long frames_so_far(const std::string& out) { return read_viewer(out, 0).frames; }

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

Road run_case(const Case& c, const Paths& paths, double seconds) {
  Road road{c};
  std::string error;
  auto region = kavren::host::FrameRegion::create(kavren::test::unique_shm_name("bench-road"), c.fps, error);
  if (!region) {
    std::printf("| %dx%d | %d | %d | region: %s |\n", c.width, c.height, c.fps, c.viewers, error.c_str());
    return road;
  }
  auto extension = ChildProcess::start({paths.extension});
  auto feed = ChildProcess::start({paths.cam, "feed", region->name()});
  {
    Publisher publisher(*region, c.width, c.height, c.fps);
    std::vector<std::unique_ptr<ChildProcess>> viewers;
    for (int i = 0; i < c.viewers; ++i) viewers.push_back(ChildProcess::start({paths.view}));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // links made, formats settled

    std::vector<size_t> marks;
    std::vector<long> counts;
    for (auto& v : viewers) {
      marks.push_back(v->out().size());
      counts.push_back(frames_so_far(v->out()));
    }
    const double feed0 = cpu_ms(feed->pid()), ext0 = cpu_ms(extension->pid());
    const uint32_t pub0 = publisher.published();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double frames = double(publisher.published() - pub0);
    const double feed_cpu = (cpu_ms(feed->pid()) - feed0) / frames;
    const double ext_cpu = (cpu_ms(extension->pid()) - ext0) / frames;

    std::vector<double> latencies, rates;
    std::vector<long> received;
    for (size_t i = 0; i < viewers.size(); ++i) {
      const ViewerReport r = read_viewer(viewers[i]->out(), marks[i]);
      latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
      rates.push_back(r.rate);
      received.push_back(r.frames - counts[i]);
    }
    road = {.c = c,
            .latency_median = percentile(latencies, 0.5),
            .latency_mean = mean(latencies),
            .feed_cpu = feed_cpu,
            .extension_cpu = ext_cpu,
            .least_received = *std::min_element(received.begin(), received.end()),
            .most_received = *std::max_element(received.begin(), received.end()),
            .clock_rate = percentile(rates, 0.5),
            .elapsed = elapsed,
            .ok = true};
    std::printf("| %dx%d | %d | %d | %.1f | %.1f | %.1f | %.1f - %.1f | %.2f | %.2f | %.2f |\n", c.width, c.height,
                c.fps, c.viewers, percentile(latencies, 0.5), percentile(latencies, 0.95),
                frames / elapsed, *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()), feed_cpu, ext_cpu,
                memcpy_ms(size_t(c.width) * size_t(c.height) * 4));
    std::fflush(stdout);
    for (auto& v : viewers) v->stop();
  }
  region->request_stop();
  feed->wait(std::chrono::seconds(5));
  extension->stop();
  region->remove();
  return road;
}

// ---- the bare hop: a producer that drives its own cycles, a consumer that reads the stamps.

struct HopRig {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* producer = nullptr;
  pw_stream* consumer = nullptr;
  spa_hook producer_listener{}, consumer_listener{};
  int w = 0, h = 0;
  std::vector<uint8_t> picture;
  std::mutex mutex;
  std::vector<double> latencies;
  long received = 0;
  bool streaming = false;
};

const spa_pod* hop_format(spa_pod_builder* b, int w, int h) {
  const spa_rectangle size = SPA_RECTANGLE(uint32_t(w), uint32_t(h));
  const spa_fraction rate = SPA_FRACTION(30, 1), min = SPA_FRACTION(0, 1), max = SPA_FRACTION(1000, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &min, &max)));
}

void hop_consume(void* data) {
  auto* hop = static_cast<HopRig*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(hop->consumer);
  if (b == nullptr) return;
  const spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr && d.chunk->size > 0) {
    const auto stamp = kavren::host::read_frame_stamp(static_cast<const uint8_t*>(d.data) + d.chunk->offset, hop->w);
    std::lock_guard<std::mutex> lock(hop->mutex);
    ++hop->received;
    if (stamp) hop->latencies.push_back(double(kavren::host::monotonic_now_ns() - stamp->publish_ns) / 1e6);
  }
  pw_stream_queue_buffer(hop->consumer, b);
}

void hop_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  static_cast<HopRig*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
}

// Buffers that hold a whole frame, in shared memory.
void hop_param(void* data, uint32_t id, const spa_pod* param) {
  auto* hop = static_cast<HopRig*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(hop->w * 4 * hop->h), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(hop->w * 4),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  pw_stream_update_params(hop->producer, &buffers, 1);
}

// One frame: copied into a free buffer and sent in a cycle of its own.
void hop_send(HopRig* hop, uint32_t n) {
  pw_thread_loop_lock(hop->loop);
  pw_buffer* b = hop->streaming ? pw_stream_dequeue_buffer(hop->producer) : nullptr;
  if (b != nullptr) {
    spa_data& d = b->buffer->datas[0];
    kavren::host::write_frame_stamp(hop->picture.data(), hop->w, {n, kavren::host::monotonic_now_ns()});
    const size_t size = hop->picture.size();
    if (d.data != nullptr && d.maxsize >= size) {
      std::memcpy(d.data, hop->picture.data(), size);
      d.chunk->offset = 0;
      d.chunk->size = uint32_t(size);
      d.chunk->stride = hop->w * 4;
    }
    pw_stream_queue_buffer(hop->producer, b);
    pw_stream_trigger_process(hop->producer);
  }
  pw_thread_loop_unlock(hop->loop);
}

Hop run_hop(int w, int h, int fps, double seconds) {
  HopRig hop;
  hop.w = w;
  hop.h = h;
  hop.picture = gradient(w, h);
  hop.loop = pw_thread_loop_new("bench-hop", nullptr);
  hop.context = pw_context_new(pw_thread_loop_get_loop(hop.loop), nullptr, 0);
  pw_thread_loop_start(hop.loop);
  pw_thread_loop_lock(hop.loop);
  hop.core = pw_context_connect(hop.context, nullptr, 0);
  static const pw_stream_events consumer_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = hop_consume;
    return e;
  }();
  static const pw_stream_events producer_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = hop_state;
    e.param_changed = hop_param;
    return e;
  }();
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {hop_format(&b, w, h)};
  hop.consumer = pw_stream_new(hop.core, "bench hop consumer",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Sink",
                                                 PW_KEY_NODE_NAME, "bench.hop.consumer", nullptr));
  pw_stream_add_listener(hop.consumer, &hop.consumer_listener, &consumer_events, &hop);
  pw_stream_connect(hop.consumer, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  hop.producer = pw_stream_new(hop.core, "bench hop producer",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_TARGET_OBJECT,
                                                 "bench.hop.consumer", nullptr));
  pw_stream_add_listener(hop.producer, &hop.producer_listener, &producer_events, &hop);
  pw_stream_connect(hop.producer, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                    params, 1);
  pw_thread_loop_unlock(hop.loop);

  auto next = Clock::now();
  const auto warm_until = next + std::chrono::seconds(2);
  double cpu0 = 0;
  long received0 = 0;
  uint32_t sent = 0;
  for (uint32_t n = 0;; ++n) {
    if (next >= warm_until && cpu0 == 0) {
      cpu0 = self_cpu_ms();
      std::lock_guard<std::mutex> lock(hop.mutex);
      received0 = hop.received;
      hop.latencies.clear();
      sent = 0;
    }
    hop_send(&hop, n);
    ++sent;
    next += std::chrono::nanoseconds(1'000'000'000 / fps);
    std::this_thread::sleep_until(next);
    if (cpu0 != 0 && sent >= uint32_t(seconds * fps)) break;
  }
  const double cpu = (self_cpu_ms() - cpu0) / double(sent);
  std::vector<double> latencies;
  long received = 0;
  {
    std::lock_guard<std::mutex> lock(hop.mutex);
    latencies = hop.latencies;
    received = hop.received - received0;
  }
  std::printf("| %dx%d | %d | %.2f | %.2f | %ld of %u | %.2f |\n", w, h, fps, percentile(latencies, 0.5),
              percentile(latencies, 0.95), received, sent, cpu);
  std::fflush(stdout);
  const Hop result{w, h, fps, percentile(latencies, 0.5), mean(latencies), cpu};
  pw_thread_loop_lock(hop.loop);
  pw_stream_destroy(hop.producer);
  pw_stream_destroy(hop.consumer);
  pw_core_disconnect(hop.core);
  pw_thread_loop_unlock(hop.loop);
  pw_thread_loop_stop(hop.loop);
  pw_context_destroy(hop.context);
  pw_thread_loop_destroy(hop.loop);
  return result;
}

// The median of one figure over the rounds.
template <typename T, typename Figure>
double median_of(const std::vector<T>& runs, Figure figure) {
  std::vector<double> values;
  for (const T& run : runs) values.push_back(figure(run));
  return percentile(values, 0.5);
}

// One case over the rounds that measured it: the medians of its figures.
Road median_road(const std::vector<Road>& runs) {
  std::vector<Road> ok;
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(ok), [](const Road& r) { return r.ok; });
  if (ok.empty()) return runs.front();
  Road m = ok.front();
  m.latency_median = median_of(ok, [](const Road& r) { return r.latency_median; });
  m.latency_mean = median_of(ok, [](const Road& r) { return r.latency_mean; });
  m.feed_cpu = median_of(ok, [](const Road& r) { return r.feed_cpu; });
  m.extension_cpu = median_of(ok, [](const Road& r) { return r.extension_cpu; });
  m.clock_rate = median_of(ok, [](const Road& r) { return r.clock_rate; });
  return m;
}

Hop median_hop(const std::vector<Hop>& runs) {
  Hop m = runs.front();
  m.latency_median = median_of(runs, [](const Hop& h) { return h.latency_median; });
  m.latency_mean = median_of(runs, [](const Hop& h) { return h.latency_mean; });
  m.cpu = median_of(runs, [](const Hop& h) { return h.cpu; });
  return m;
}

// Every frame of the camera's clock to every viewer: frames received against the ticks in the time.
void print_uhd(const Road& r) {
  const double ticks = r.elapsed * r.c.fps;
  std::printf("\n%dx%d at %d frames/s to %d viewers for %.0f s: each viewer received %ld to %ld frames of the "
              "clock's %.0f ticks (%s); latency median %.1f ms; feed %.2f, extension %.2f ms CPU per frame\n",
              r.c.width, r.c.height, r.c.fps, r.c.viewers, r.elapsed, r.least_received, r.most_received, ticks,
              r.ok && double(r.least_received) >= ticks - 1 ? "every frame" : "frames missed", r.latency_median,
              r.feed_cpu, r.extension_cpu);
}

const Road* find_road(const std::vector<Road>& roads, int w, int fps, int viewers) {
  for (const Road& r : roads) {
    if (r.ok && r.c.width == w && r.c.fps == fps && r.c.viewers == viewers) return &r;
  }
  return nullptr;
}

// The figures against the bare hop of the same frames: CPU in hops, the extension's cost of four
// viewers against one, the mean latency beyond the hop's against half a tick plus 2 ms.
void print_against_hop(const std::vector<Road>& roads, const std::vector<Hop>& hops, int rounds) {
  if (rounds > 1) std::printf("\nMedians of %d rounds.", rounds);
  std::printf("\nAgainst the bare hop (CPU in hops of the same size and rate; latency: mean of the viewers' "
              "per-second medians less the hop's mean, bound half a tick of the camera's clock + 2 ms):\n\n"
              "| size | fps | viewers | feed in hops | feed + extension in hops | extension 4 viewers / 1 | "
              "latency beyond hop ms | bound ms |\n|---|---|---|---|---|---|---|---|\n");
  for (const Hop& hop : hops) {
    const Road* one = find_road(roads, hop.width, hop.fps, 1);
    for (int viewers : {1, 4}) {
      const Road* r = find_road(roads, hop.width, hop.fps, viewers);
      if (r == nullptr || hop.cpu <= 0) continue;
      const std::string ratio = viewers == 4 && one != nullptr && one->extension_cpu > 0
                                    ? std::to_string(r->extension_cpu / one->extension_cpu).substr(0, 4) : "-";
      std::printf("| %dx%d | %d | %d | %.2f | %.2f | %s | %.1f | %.1f |\n", hop.width, hop.height, hop.fps, viewers,
                  r->feed_cpu / hop.cpu, (r->feed_cpu + r->extension_cpu) / hop.cpu, ratio.c_str(),
                  r->latency_mean - hop.latency_mean, r->clock_rate > 0 ? 500.0 / r->clock_rate + 2.0 : 0.0);
    }
  }
}

// A positive number of seconds (0 too where allowed), or none.
bool parse_seconds(const char* text, bool zero_allowed, double* out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 86400 || (value == 0 && !zero_allowed)) return false;
  *out = value;
  return true;
}

// A whole number within [low, high], or none.
bool parse_count(const char* text, long low, long high, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = int(value);
  return true;
}

void print_road_header() {
  std::printf("| size | fps | viewers | latency median ms | p95 of second medians ms | published/s | received/s per viewer | "
              "feed CPU ms/frame | extension CPU ms/frame | memcpy ms |\n|---|---|---|---|---|---|---|---|---|---|\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 8, uhd_seconds = 60;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool known = option == "--seconds" || option == "--uhd-seconds" || option == "--rounds";
    const bool parsed = known && i + 1 < argc &&
                        (option == "--rounds" ? parse_count(argv[i + 1], 1, 20, &rounds)
                                              : parse_seconds(argv[i + 1], option == "--uhd-seconds",
                                                              option == "--seconds" ? &seconds : &uhd_seconds));
    if (!parsed) {
      std::fprintf(stderr, "bench_camera_road: %s %s\n%s",
                   known ? "needs a valid value after" : "unknown option", option.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  pw_init(nullptr, nullptr);
  kavren::test::PipeWireInstance pipewire;
  if (!pipewire.ok()) {
    std::fprintf(stderr, "no private PipeWire: %s\n", pipewire.error().c_str());
    return 1;
  }
  const Paths paths{KAVREN_EXTENSION_PATH, KAVREN_CAM_PATH, KAVREN_VIEW_PATH};
  std::vector<Case> cases, hop_cases;
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (int fps : {30, 60}) {
      for (int viewers : {1, 4}) cases.push_back({w, h, fps, viewers});
      hop_cases.push_back({w, h, fps, 1});
    }
  }
  std::vector<std::vector<Road>> road_runs(cases.size());
  std::vector<std::vector<Hop>> hop_runs(hop_cases.size());
  Road uhd{};
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("%sRound %d of %d:\n\n", round > 1 ? "\n" : "", round, rounds);
    print_road_header();
    for (size_t i = 0; i < cases.size(); ++i) road_runs[i].push_back(run_case(cases[i], paths, seconds));
    if (round == 1 && uhd_seconds > 0) uhd = run_case({3840, 2160, 30, 4}, paths, uhd_seconds);
    std::printf("\nBare PipeWire hop (producer -> consumer, one connection each, same frames):\n\n"
                "| size | fps | latency median ms | p95 ms | received | CPU ms/frame (both ends) |\n"
                "|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < hop_cases.size(); ++i) {
      const Case& c = hop_cases[i];
      hop_runs[i].push_back(run_hop(c.width, c.height, c.fps, seconds));
    }
  }
  std::vector<Road> roads;
  for (const auto& runs : road_runs) roads.push_back(median_road(runs));
  std::vector<Hop> hops;
  for (const auto& runs : hop_runs) hops.push_back(median_hop(runs));
  if (uhd_seconds > 0) print_uhd(uhd);
  print_against_hop(roads, hops, rounds);
  return 0;
}
