/*
 * Kills one program of a running rig at a time and measures how long the camera and the microphone
 * take to deliver again. Each case first waits until both flow, then kills and restarts the
 * target, marks both probes with the time it came back, and supervises the rig until both have
 * answered or the limit passes. An Outage carries the kill and restart times into the waiting
 * step, and a CaseResult collects figures, notes and leftover regions for the printed line and the
 * final table.
 */
#include "fault_run.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "frame_stamp.h"
#include "interrupt.h"

namespace kavren::bench {

namespace {

using host::monotonic_now_ns;

// When a program was killed and when it (or its replacement) was started again; error when it
// could not be.
struct Outage {
  // Both are CLOCK_MONOTONIC nanoseconds, the same clock as the picture stamps, so they can be
  // compared with the probe's times.
  uint64_t killed_ns = 0, back_ns = 0;
  std::string error;
};

struct CaseResult {
  std::string target;
  int round = 0;
  // Each time is judged on its own: one can hold a figure while the other stays at -1.
  double camera_s = -1, microphone_s = -1;  // after the program was back; -1: did not recover
  double camera_after_kill_s = -1;
  std::vector<std::string> left;  // in /dev/shm
  std::string notes;
};

// Polls every 5 ms and returns false on a timeout or an interrupt, so a false result does not tell
// which. The condition is tested before the deadline, so one that already holds succeeds even with
// 0 seconds.
bool wait_for(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (interrupted() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The camera is marked with a time, the sound probe with the moment of this call, so it has to
// follow closely on taking back_ns.
void mark(Rig& rig, uint64_t back_ns) {
  rig.camera().mark(back_ns);
  rig.sound().mark();
}

// The extension and kavren_audiod are started again by their service manager.
Outage kill_service(Rig& rig, test::ChildProcess& service, bool (Rig::*start)()) {
  Outage o;
  o.killed_ns = monotonic_now_ns();
  service.signal(SIGKILL);
  // Reaps the killed process, so the old one is gone before its replacement starts.
  service.wait();
  // Taken before the start call, so the program's own startup time counts towards the recovery
  // figures.
  o.back_ns = monotonic_now_ns();
  mark(rig, o.back_ns);
  if (!(rig.*start)()) o.error = "cannot start it again";
  return o;
}

// The host notices its tool ended and starts it again.
Outage kill_feed(Rig& rig) {
  Outage o;
  const pid_t feed = rig.feed_pid();
  if (feed < 0) return {0, 0, "no kavren_cam runs on the region"};
  // Read before the kill, so a quick restart by the host cannot be missed.
  const int starts = rig.tool_starts();
  o.killed_ns = monotonic_now_ns();
  kill(feed, SIGKILL);
  if (!wait_for([&] { return rig.tool_starts() > starts; }, 10)) return {o.killed_ns, 0, "the host did not start its tool again"};
  // Here the restart time is the one recorded for the host's tool start, not the moment this loop
  // noticed it.
  o.back_ns = rig.last_tool_start();
  mark(rig, o.back_ns);
  return o;
}

// A new host replaces the killed one; its tool, orphaned, must end by itself and remove the old
// region (this process is the orphan's subreaper, so it reaps it).
Outage kill_host(Rig& rig, CaseResult& result) {
  Outage o;
  // Looked up before the kill, because afterwards the new host has a tool of its own.
  const pid_t feed = rig.feed_pid();
  const std::string old_region = rig.region();
  o.killed_ns = monotonic_now_ns();
  rig.host().signal(SIGKILL);
  rig.host().wait();
  o.back_ns = monotonic_now_ns();
  mark(rig, o.back_ns);
  if (!rig.start_host()) o.error = "the new host named no region";
  // The wait begins only after the new host was started, so the time noted below is an upper bound
  // that includes that start.
  if (feed > 0 && !wait_for([&] { return !test::process_alive(feed); }, 10)) {
    result.notes += "the orphaned kavren_cam still ran 10 s after its host was killed; ";
  } else if (feed > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "the orphaned kavren_cam had ended by %.2f s after its host was killed; ",
                  double(monotonic_now_ns() - o.killed_ns) / 1e9);
    result.notes += text;
  }
  if (feed > 0) test::reap_within_deadline(feed);
  return o;
}

Outage kill_server(Rig& rig) {
  Outage o;
  const pid_t server = rig.pipewire().server_pid();
  o.killed_ns = monotonic_now_ns();
  kill(server, SIGKILL);
  // The server must be gone before a new one is started.
  wait_for([&] { return !test::process_alive(server); }, 10);
  rig.pipewire().stop_server();  // reaps it; the session manager ends with its server
  o.back_ns = monotonic_now_ns();
  mark(rig, o.back_ns);
  if (!rig.pipewire().start_server()) o.error = rig.pipewire().error();
  return o;
}

Outage kill_session_manager(Rig& rig) {
  Outage o;
  o.killed_ns = monotonic_now_ns();
  rig.pipewire().kill_session_manager();
  o.back_ns = monotonic_now_ns();
  mark(rig, o.back_ns);
  if (!rig.pipewire().start_session_manager()) o.error = rig.pipewire().error();
  return o;
}

// Turns a target's name into its kill routine. Names without a branch fall through to the session
// manager, which is how "wireplumber" gets there; a new target needs its own branch above the last
// line.
Outage kill_and_restart(Rig& rig, const std::string& target, CaseResult& result) {
  if (target == "extension") return kill_service(rig, rig.extension(), &Rig::start_extension);
  if (target == "feed") return kill_feed(rig);
  if (target == "host") return kill_host(rig, result);
  if (target == "kavren_audiod") return kill_service(rig, rig.audiod(), &Rig::start_audiod);
  if (target == "pipewire") return kill_server(rig);
  return kill_session_manager(rig);
}

// A to_ns of 0 means nothing arrived and gives -1. Otherwise to_ns must not be earlier than
// from_ns, since the subtraction is unsigned. From 2,000,000,000 to 3,500,000,000 gives 1.5.
double seconds_between(uint64_t from_ns, uint64_t to_ns) { return to_ns == 0 ? -1 : double(to_ns - from_ns) / 1e9; }

// Waits until the camera and the microphone deliver what comes after the marks, the supervisor
// starting again whatever ends meanwhile.
void await_recovery(Rig& rig, const Outage& o, double limit_s, CaseResult& r) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  // Goes on while either probe is still without an answer, so a fast camera does not end the wait
  // for the microphone.
  while (!interrupted() && std::chrono::steady_clock::now() < end &&
         (rig.camera().first_after_mark() == 0 || rig.sound().first_after_mark() == 0)) {
    rig.supervise();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.camera_s = seconds_between(o.back_ns, rig.camera().first_after_mark());
  r.camera_after_kill_s = seconds_between(o.killed_ns, rig.camera().first_after_mark());
  r.microphone_s = seconds_between(o.back_ns, rig.sound().first_after_mark());
}

// What the supervisor had to start again beyond the killed program, and regions left behind
// (given 5 s to go: a tool ends its own region when it notices its host is gone).
void note_aftermath(Rig& rig, const Rig::Restarts& before, CaseResult& r) {
  // The counts are read after recovery, since supervise() was still restarting programs until
  // then.
  const Rig::Restarts& now = rig.restarts();
  const auto note = [&](int n, const char* what) {
    if (n > 0) r.notes += std::to_string(n) + " " + what + " ended by itself and started again; ";
  };
  note(now.extension - before.extension, "extension");
  note(now.audiod - before.audiod, "kavren_audiod");
  note(now.host - before.host, "host");
  // The result is ignored on purpose: whatever remains after the wait goes into r.left and makes
  // the case fail.
  wait_for([&] { return rig.regions_left().empty(); }, 5);
  r.left = rig.regions_left();
}

CaseResult run_case(Rig& rig, const std::string& target, int round, const FaultOptions& options) {
  CaseResult r;
  r.target = target;
  r.round = round;
  // These three are taken before the kill, so the notes further down cover only what this case
  // caused.
  const Rig::Restarts before = rig.restarts();
  const int tool_starts = rig.tool_starts();
  const int connections_lost = rig.client().connections_lost();
  const Outage o = kill_and_restart(rig, target, r);
  // Without a restart there is nothing to wait for. The times stay at -1, so recovered() counts
  // the case as failed.
  if (!o.error.empty()) {
    r.notes += o.error + "; ";
    return r;
  }
  await_recovery(rig, o, options.limit_s, r);
  note_aftermath(rig, before, r);
  // Killing the feed or the host makes a new tool start anyway; for the other targets it is a side
  // effect worth noting.
  if (target != "feed" && target != "host" && rig.tool_starts() > tool_starts) {
    r.notes += "the host started its tool again " + std::to_string(rig.tool_starts() - tool_starts) + " time(s); ";
  }
  // Only the server's end may cost a client its connection.
  if (target != "pipewire" && rig.client().connections_lost() > connections_lost) {
    r.notes += "the bench's client lost its connection " +
               std::to_string(rig.client().connections_lost() - connections_lost) + " time(s); ";
  }
  return r;
}

void print_case(const CaseResult& r) {
  const auto figure = [](double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    // A negative time is the "did not recover" value and prints as "none".
    return s < 0 ? std::string("none") : std::string(text);
  };
  std::printf("round %d %-14s camera %s after back (%s after the kill), microphone %s after back, /dev/shm %s%s%s\n",
              r.round, r.target.c_str(), figure(r.camera_s).c_str(), figure(r.camera_after_kill_s).c_str(),
              figure(r.microphone_s).c_str(), r.left.empty() ? "clean" : "LEFT:", r.left.empty() ? "" : " ",
              r.left.empty() ? "" : r.left.front().c_str());
  if (!r.notes.empty()) std::printf("        %s\n", r.notes.c_str());
  std::fflush(stdout);
}

// Notes do not make a case fail; only a missing figure or a region left behind does.
bool recovered(const CaseResult& r) { return r.camera_s >= 0 && r.microphone_s >= 0 && r.left.empty(); }

// Fills two table cells with one string, so the empty case also has two. For an even count it
// takes the lower middle value: 1, 2, 3, 4 gives "2.00 | 4.00".
std::string median_and_worst(std::vector<double> v) {
  if (v.empty()) return "- | -";
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f | %.2f", v[(v.size() - 1) / 2], v.back());
  return text;
}

// Prints one row per target that was killed at least once, in the order of fault_targets().
void print_table(const std::vector<CaseResult>& results) {
  std::printf("\n| killed | kills | camera after back, median s | worst s | microphone after back, median s | worst s "
              "| camera after the kill, worst s | failed |\n|---|---|---|---|---|---|---|---|\n");
  for (const std::string& target : fault_targets()) {
    std::vector<double> camera, microphone, after_kill;
    int kills = 0, failed = 0;
    for (const CaseResult& r : results) {
      if (r.target != target) continue;
      ++kills;
      failed += !recovered(r);
      // Cases without a figure are left out of the medians and worst times and show up only in the
      // failed column.
      if (r.camera_s >= 0) camera.push_back(r.camera_s);
      if (r.microphone_s >= 0) microphone.push_back(r.microphone_s);
      if (r.camera_after_kill_s >= 0) after_kill.push_back(r.camera_after_kill_s);
    }
    if (kills == 0) continue;
    // Prints as -1.00 when no camera figure exists for the target.
    const double worst_after_kill = after_kill.empty() ? -1 : *std::max_element(after_kill.begin(), after_kill.end());
    std::printf("| %s | %d | %s | %s | %.2f | %d |\n", target.c_str(), kills, median_and_worst(camera).c_str(),
                median_and_worst(microphone).c_str(), worst_after_kill, failed);
  }
  std::fflush(stdout);
}

}  // namespace

// The order is both the kill order within a round and the row order of the table. The names must
// match those tested in kill_and_restart().
const std::vector<std::string>& fault_targets() {
  static const std::vector<std::string> targets{"extension", "feed", "host", "kavren_audiod", "pipewire",
                                                "wireplumber"};
  return targets;
}

int run_faults(Rig& rig, const FaultOptions& options) {
  std::vector<CaseResult> results;
  for (int round = 1; round <= options.rounds && !interrupted(); ++round) {
    for (const std::string& target : fault_targets()) {
      // An empty list selects every target.
      if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), target) == options.only.end()) {
        continue;
      }
      // Everything flows before each kill.
      CaseResult steady;
      const Outage none{0, monotonic_now_ns(), ""};
      mark(rig, none.back_ns);
      await_recovery(rig, none, options.limit_s, steady);
      // Must come before the check for silence, because an interrupted wait also leaves figures at
      // -1. The break leaves this round and the outer condition ends the rest, so the table is
      // still printed.
      if (interrupted()) break;
      if (steady.camera_s < 0 || steady.microphone_s < 0) {
        std::printf("before killing %s: nothing flows (camera %s, %llu stamped pictures so far; microphone %s, "
                    "%llu of %llu played frames recorded)\n%s\n",
                    target.c_str(), steady.camera_s < 0 ? "silent" : "ok",
                    static_cast<unsigned long long>(rig.camera().frames()), steady.microphone_s < 0 ? "silent" : "ok",
                    static_cast<unsigned long long>(rig.sound().recorded()),
                    static_cast<unsigned long long>(rig.sound().played()), rig.logs().c_str());
        // Gives up on the whole run without a table: a kill could not be judged when nothing
        // flowed before it.
        return 1;
      }
      pause_for(options.settle_s);
      results.push_back(run_case(rig, target, round, options));
      print_case(results.back());
      if (!recovered(results.back())) std::printf("%s\n", rig.logs().c_str());
    }
  }
  print_table(results);
  // 0 needs every case recovered and no interrupt, so a run cut short reports 1 even if its
  // finished cases were good.
  return std::all_of(results.begin(), results.end(), recovered) && !interrupted() ? 0 : 1;
}

}  // namespace kavren::bench
