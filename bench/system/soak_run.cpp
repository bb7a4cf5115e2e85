/*
 * Samples the memory and descriptors of five processes at a fixed interval and judges whether
 * pictures and sound kept flowing. The loop in run_soak() takes a sample, turns the growth of the
 * probes' counters into rates, prints a line, and then polls the rig's supervision until the next
 * sample is due. Samples from the second on are collected in one series per process, which
 * print_table() condenses. Ended programs are started again so that the run can go on, but a
 * restart still makes the result 1, as do a stalled interval and an interrupt.
 */
#include "soak_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "interrupt.h"
#include "process.h"
#include "process_usage.h"

namespace kavren::bench {

namespace {

struct Usage {
  pid_t pid = -1;
  long rss_kib = -1;
  int fds = -1;
};

// One field of /proc/PID/status in KiB ("RssAnon", "RssShmem", ...), -1 when absent.
long status_kib(pid_t pid, const std::string& field) {
  const std::string status = test::read_text_file("/proc/" + std::to_string(pid) + "/status");
  // The extra 1 steps over the colon; atol() then skips the blanks and stops at the unit, so
  // "RssAnon:   2048 kB" gives 2048.
  const size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

Usage usage_of(pid_t pid) { return {pid, test::resident_kib(pid), test::open_descriptors(pid)}; }

double load_average() {
  double one = 0;
  std::sscanf(test::read_text_file("/proc/loadavg").c_str(), "%lf", &one);
  return one;
}

// Every sample of one process, for the table at the end.
struct Series {
  std::vector<Usage> samples;
  void add(const Usage& u) { samples.push_back(u); }
  // A changed process id is the sign of a restart. It also reveals a new feed, which Rig::Restarts
  // has no count for because the host starts that tool.
  bool same_process() const {
    return std::all_of(samples.begin(), samples.end(), [&](const Usage& u) { return u.pid == samples.front().pid; });
  }
};

void print_table(const std::vector<std::string>& names, const std::map<std::string, Series>& series) {
  std::printf("\n| process | RSS after one interval MiB | end | max | descriptors after one interval | end | max |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const std::string& name : names) {
    const Series& s = series.at(name);
    if (s.samples.empty()) continue;
    long rss_max = 0;
    int fds_max = 0;
    for (const Usage& u : s.samples) {
      rss_max = std::max(rss_max, u.rss_kib);
      fds_max = std::max(fds_max, u.fds);
    }
    // The mark "(restarted)" warns that the figures span more than one process, so start and end
    // do not show the growth of a single one.
    std::printf("| %s%s | %.1f | %.1f | %.1f | %d | %d | %d |\n", name.c_str(),
                s.same_process() ? "" : " (restarted)", double(s.samples.front().rss_kib) / 1024,
                double(s.samples.back().rss_kib) / 1024, double(rss_max) / 1024, s.samples.front().fds,
                s.samples.back().fds, fds_max);
  }
  std::fflush(stdout);
}

}  // namespace

int run_soak(Rig& rig, const SoakOptions& options) {
  const std::vector<std::string> names{"extension", "feed", "kavren_audiod", "kavren_view", "host"};
  std::map<std::string, Series> series;
  std::printf("min  load | extension RSS MiB (anon/file/shmem) fds | feed RSS fds | kavren_audiod RSS fds | "
              "kavren_view RSS fds | host RSS fds | camera frames/s | microphone frames/s\n");
  bool flowed = true;
  const auto start = std::chrono::steady_clock::now();
  // Baselines for the first differences; from then on each round compares with the counters of the
  // round before.
  uint64_t frames = rig.camera().frames(), recorded = rig.sound().recorded();
  for (int i = 0;; ++i) {
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    const pid_t ext = rig.extension().pid();
    const std::map<std::string, Usage> now{{"extension", usage_of(ext)},
                                           {"feed", usage_of(rig.feed_pid())},
                                           {"kavren_audiod", usage_of(rig.audiod().pid())},
                                           {"kavren_view", usage_of(rig.viewer() ? rig.viewer()->pid() : -1)},
                                           {"host", usage_of(rig.host().pid())}};
    // The first sample is taken as things start; the figures count from the second, when they flow.
    if (i > 0) {
      for (const auto& [name, u] : now) series[name].add(u);
    }
    // With an interval of 30 s, 900 new pictures give 30.0 per second and 1440000 new sound frames
    // give 48000.
    const double camera_rate = double(rig.camera().frames() - frames) / options.interval_s;
    const double sound_rate = double(rig.sound().recorded() - recorded) / options.interval_s;
    frames = rig.camera().frames();
    recorded = rig.sound().recorded();
    // The first round follows the baseline at once, so its rates say nothing and are not judged.
    // After that, one interval without pictures or sound fails the whole run.
    if (i > 0) flowed = flowed && camera_rate > 0 && sound_rate > 0;
    const auto mib = [](long kib) { return double(kib) / 1024; };
    std::printf("%5.1f %5.2f | %.1f (%.1f/%.1f/%.1f) %d | %.1f %d | %.1f %d | %.1f %d | %.1f %d | %.1f | %.0f\n", minutes,
                load_average(), mib(now.at("extension").rss_kib), mib(status_kib(ext, "RssAnon")),
                mib(status_kib(ext, "RssFile")), mib(status_kib(ext, "RssShmem")), now.at("extension").fds,
                mib(now.at("feed").rss_kib), now.at("feed").fds, mib(now.at("kavren_audiod").rss_kib),
                now.at("kavren_audiod").fds, mib(now.at("kavren_view").rss_kib), now.at("kavren_view").fds,
                mib(now.at("host").rss_kib), now.at("host").fds, camera_rate, sound_rate);
    std::fflush(stdout);
    // The half interval of slack absorbs timing jitter around the last sample. With 1 minute and
    // an interval of 30 s, the check at 30 s compares 45 with 60 and goes on; the one at 60 s
    // compares 75 with 60 and stops.
    if (minutes * 60 + options.interval_s / 2 > options.minutes * 60 || interrupted()) break;
    // Counted from the start rather than from now, so the time spent on sampling and restarts does
    // not add up to a drift.
    const auto next = start + std::chrono::duration<double>(options.interval_s * (i + 1));
    while (!interrupted() && std::chrono::steady_clock::now() < next) {
      rig.supervise();
      pause_for(0.05);
    }
  }
  print_table(names, series);
  const Rig::Restarts& r = rig.restarts();
  // A program that died and came back within one interval may leave both rates above zero, so
  // restarts are judged separately from the flow.
  const bool untouched = r.extension + r.audiod + r.host + r.viewer == 0;
  if (!untouched) {
    std::printf("started again meanwhile: extension %d, kavren_audiod %d, host %d, kavren_view %d\n", r.extension,
                r.audiod, r.host, r.viewer);
  }
  if (!flowed) std::printf("in some interval no picture or no sound arrived\n");
  return flowed && untouched && !interrupted() ? 0 : 1;
}

}  // namespace kavren::bench
