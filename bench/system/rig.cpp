/*
 * Brings up the private PipeWire, then the daemons, then the client that follows their nodes, and
 * last the host. The host's output is where the rig learns its state: a "region " line names the
 * current shared memory object, and "tool started " lines tell when the tool was started. The
 * region name in turn finds the tool's process and tells the current object from leftovers.
 * supervise() has to be called repeatedly, since an ended program is noticed only there.
 */
#include "rig.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "process.h"

namespace kavren::bench {

namespace {

// The last `count` lines of a text.
std::string tail(const std::string& text, int count) {
  // Walks back over count + 1 newlines, because the first one found normally ends the last line.
  // For "a\nb\nc\n" and a count of 2 it stops at the newline after "a" and returns "b\nc\n".
  size_t start = text.size();
  for (int i = 0; i <= count; ++i) {
    if (start == 0) return text;
    const size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

}  // namespace

// The process id in the prefix keeps the regions of benches running side by side apart.
Rig::Rig(Programs programs, RigOptions options)
    : programs_(std::move(programs)), options_(options), prefix_("/kavren-bench-system-" + std::to_string(getpid())) {}

Rig::~Rig() {
  // The pointers are checked because start() may have given up at any step. The client goes while
  // PipeWire still runs, so its streams close against a live server.
  if (host_) host_->stop();
  viewer_.reset();
  client_.reset();
  if (audiod_) audiod_->stop();
  if (extension_) extension_->stop();
  // A region whose host and tool were killed by a failed run is not left behind either.
  for (const std::string& name : regions_left()) std::filesystem::remove("/dev/shm" + name);
  // regions_left() leaves out the current region, so that one needs its own removal.
  if (!region_.empty()) std::filesystem::remove("/dev/shm" + region_);
  pipewire_.reset();
}

bool Rig::start(std::string& error) {
  pipewire_ = std::make_unique<test::PipeWireInstance>();
  if (!pipewire_->ok()) {
    error = "no private PipeWire: " + pipewire_->error();
    return false;
  }
  if (!start_extension() || !start_audiod()) {
    error = "cannot start the extension or kavren_audiod";
    return false;
  }
  client_ = std::make_unique<LiveClient>(std::vector<NodeFollower*>{&camera_, sound_.player(), sound_.recorder()});
  if (!start_host()) {
    error = "the host named no region\n" + logs();
    return false;
  }
  if (options_.viewer_process) viewer_ = test::ChildProcess::start({programs_.view});
  return true;
}

bool Rig::start_extension() {
  extension_ = test::ChildProcess::start({programs_.extension});
  return extension_ != nullptr;
}

bool Rig::start_audiod() {
  audiod_ = test::ChildProcess::start({programs_.audiod, programs_.bundle});
  return audiod_ != nullptr;
}

bool Rig::start_host() {
  host_ = test::ChildProcess::start({programs_.self, "host", prefix_, std::to_string(options_.width) + "x" +
                                     std::to_string(options_.height), std::to_string(options_.fps), programs_.cam});
  // Forgets the previous host's region, so the loop below can only succeed on a name the new host
  // printed.
  region_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host_ && std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(host_->out());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("region ", 0) == 0) region_ = line.substr(7);
    }
    if (!region_.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Rig::supervise() {
  // The counts rise before the attempt, so they tell how often a program was found ended.
  // Restarting the host can hold this call for up to 10 s.
  if (!extension_->running()) {
    ++restarts_.extension;
    start_extension();
  }
  if (!audiod_->running()) {
    ++restarts_.audiod;
    start_audiod();
  }
  if (!host_->running()) {
    ++restarts_.host;
    start_host();
  }
  if (viewer_ && !viewer_->running()) {
    ++restarts_.viewer;
    viewer_ = test::ChildProcess::start({programs_.view});
  }
}

pid_t Rig::feed_pid() const {
  if (region_.empty()) return -1;
  // The tool is a child of the host, not of the rig, so it is looked up by the region name among
  // its arguments.
  const auto found = test::processes_with_argument(region_);
  return found.empty() ? -1 : found.front();
}

int Rig::tool_starts() const {
  std::istringstream lines(host_->out());
  int starts = 0;
  for (std::string line; std::getline(lines, line);) starts += line.rfind("tool started ", 0) == 0;
  return starts;
}

uint64_t Rig::last_tool_start() const {
  std::istringstream lines(host_->out());
  uint64_t last = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("tool started ", 0) == 0) last = std::stoull(line.substr(13));
  }
  return last;
}

std::vector<std::string> Rig::regions_left() const {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    std::string name = entry.path().filename().string();
    name.insert(0, 1, '/');
    // The dash after the prefix matters: without it, a bench with process id 12 would also claim
    // the regions of one with id 123.
    if (name.rfind(prefix_ + "-", 0) == 0 && name != region_) left.push_back(name);
  }
  return left;
}

std::string Rig::logs() const {
  std::string text;
  const auto add = [&](const char* what, const std::unique_ptr<test::ChildProcess>& p) {
    if (p) text += std::string("--- ") + what + ":\n" + tail(p->out() + p->err(), 15);
  };
  add("camera extension", extension_);
  add("kavren_audiod", audiod_);
  add("host and kavren_cam", host_);
  add("kavren_view", viewer_);
  if (pipewire_) text += tail(pipewire_->logs(), 20);
  return text;
}

}  // namespace kavren::bench
