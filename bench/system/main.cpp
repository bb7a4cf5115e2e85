// bench_system: the camera and the microphone together on a private PipeWire with WirePlumber,
// under faults (every program killed in turn) or over a long run (memory and descriptors).
#include <linux/limits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "bench_host.h"
#include "child_process.h"
#include "fault_run.h"
#include "interrupt.h"
#include "rig.h"
#include "soak_run.h"

namespace {

using namespace kavren::bench;

constexpr char kUsage[] =
    "usage: bench_system faults [--rounds N] [--only PROGRAM,...] [--limit S] [--settle S] [--size WxH] [--fps F]\n"
    "       bench_system soak [--minutes M] [--interval S] [--size WxH] [--fps F]\n"
    "       bench_system host PREFIX WxH FPS KAVREN_CAM      (the bench's host, started by the other modes)\n"
    "\n"
    "Both modes start a private PipeWire with WirePlumber, the camera extension, kavren_audiod, a\n"
    "host that publishes stamped pictures (default 1280x720 at 30 frames/s) through kavren_cam feed,\n"
    "and a viewer, a player and a recorder of the bench's own that open the camera and the\n"
    "microphone again whenever their nodes come back.\n"
    "\n"
    "faults: N rounds (default 3); each kills with SIGKILL, in turn, the extension, feed (kavren_cam),\n"
    "  host, kavren_audiod, pipewire and wireplumber (--only picks some), starts it again as its\n"
    "  supervisor would, and reports the time from the program being back until the viewer receives\n"
    "  a picture published since, and until the recorder gets a frame played since; and objects the\n"
    "  hosts left in /dev/shm. Everything flows for --settle S (default 2) before a kill; a case not\n"
    "  recovered after --limit S (default 20) failed. Exit 0 when every case recovered.\n"
    "soak: M minutes (default 30) of flowing pictures and sound with kavren_view watching too; every\n"
    "  --interval S (default 30) the resident memory and descriptors of the extension, feed,\n"
    "  kavren_audiod, kavren_view and the host. Exit 0 when everything flowed throughout.\n"
    "Ctrl-C ends either early and stops everything it started.\n";

// The rig uses this path to start the same binary again in host mode. readlink() writes no
// terminating zero, so the string is built from the returned length; a failed read gives an empty
// path.
std::string self_path() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

// Accepts 16 to 3840 on either side, so "1280x720" passes and "8x720" does not. Both numbers are
// stored before the range check, so the caller must not use `o` after a false.
bool parse_size(const char* text, RigOptions& o) {
  return std::sscanf(text, "%dx%d", &o.width, &o.height) == 2 && o.width >= 16 && o.height >= 16 &&
         o.width <= 3840 && o.height <= 3840;
}

// "feed,host" gives two words. An empty word, as in "feed,,host", is kept here and then refused by
// the target check in parse().
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> words;
  std::istringstream in(list);
  for (std::string word; std::getline(in, word, ',');) words.push_back(word);
  return words;
}

// The options of `faults` and `soak`; false on anything it does not know.
bool parse(int argc, char** argv, RigOptions& rig, FaultOptions& faults, SoakOptions& soak) {
  // Options come in pairs after the mode, hence the step of two. A name without a value ends the
  // parse as an error, whatever the name is.
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    if (option == "--size") {
      if (!parse_size(value, rig)) return false;
    } else if (option == "--fps") {
      rig.fps = std::atoi(value);
    } else if (option == "--rounds") {
      faults.rounds = std::atoi(value);
    } else if (option == "--only") {
      faults.only = split(value);
    } else if (option == "--limit") {
      faults.limit_s = std::atof(value);
    } else if (option == "--settle") {
      faults.settle_s = std::atof(value);
    } else if (option == "--minutes") {
      soak.minutes = std::atof(value);
    } else if (option == "--interval") {
      soak.interval_s = std::atof(value);
    } else {
      return false;
    }
  }
  for (const std::string& target : faults.only) {
    if (std::find(fault_targets().begin(), fault_targets().end(), target) == fault_targets().end()) return false;
  }
  // atoi() and atof() return 0 for text that is no number, so these lower bounds also refuse input
  // such as "--fps fast". The interval must be above zero because the soak divides by it.
  return rig.fps >= 1 && rig.fps <= 240 && faults.rounds >= 1 && faults.limit_s > 0 && soak.interval_s > 0;
}

// The argument order must match the command line that Rig::start_host() builds: prefix, size,
// frame rate, path of the tool. RigOptions serves only as the place parse_size() writes to.
int run_host_mode(int argc, char** argv) {
  HostOptions o;
  RigOptions size;
  if (argc != 6 || !parse_size(argv[3], size)) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  o.prefix = argv[2];
  o.width = size.width;
  o.height = size.height;
  o.fps = std::atoi(argv[4]);
  o.cam = argv[5];
  return run_host(o);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Host mode branches off before the signal handlers, the subreaper setting and pw_init() below,
  // which serve the process that owns the rig.
  if (mode == "host") return run_host_mode(argc, argv);
  RigOptions rig_options;
  FaultOptions faults;
  SoakOptions soak;
  if ((mode != "faults" && mode != "soak") || !parse(argc, argv, rig_options, faults, soak)) {
    // Help that was asked for goes to stdout with exit code 0; a wrong command line gets the same
    // text on stderr and 64, the customary code for a usage error.
    std::fputs(kUsage, mode == "--help" || mode == "-h" ? stdout : stderr);
    return mode == "--help" || mode == "-h" ? 0 : 64;
  }
  // Installed before the rig starts anything: a signal during start-up then sets the flag instead
  // of ending the process at once, which would skip the rig's destructor and leave its programs
  // running.
  catch_interrupt();
  // A host killed by the fault run leaves its tool to this process, which reaps it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pw_init(nullptr, nullptr);
  rig_options.viewer_process = mode == "soak";
  // Stays 1 when the rig does not come up, so a failed start is never reported as a passed run.
  int code = 1;
  {
    // The inner block ends the rig's life before pw_deinit(), because its client still holds
    // streams and a connection that need the PipeWire library while they are closed.
    Rig rig({self_path(), KAVREN_EXTENSION_PATH, KAVREN_CAM_PATH, KAVREN_VIEW_PATH, KAVREN_AUDIOD, KAVREN_AUDIO_BUNDLE},
            rig_options);
    std::string error;
    std::printf("load average at the start: %s", kavren::test::read_text_file("/proc/loadavg").c_str());
    std::fflush(stdout);
    if (!rig.start(error)) {
      std::fprintf(stderr, "bench_system: %s\n", error.c_str());
    } else {
      code = mode == "faults" ? run_faults(rig, faults) : run_soak(rig, soak);
    }
    std::printf("load average at the end: %s", kavren::test::read_text_file("/proc/loadavg").c_str());
  }
  pw_deinit();
  return code;
}
