#include "feed_loop.h"

#include "kavren/capture/backend.h"
#include "kavren/core/clock.h"
#include "output.h"
#include "parent_watch.h"
#include "shm.h"

using namespace kavren;
using kavren::shm::kStateRunning;
using kavren::shm::kStateWaiting;
using Outcome = FeedFrames::Outcome;

namespace {

constexpr uint64_t kHeartbeatPeriodNs = 250'000'000;
constexpr uint64_t kAttemptPeriodNs = 1'000'000'000;
constexpr uint64_t kLivenessPeriodNs = 2'000'000'000;
constexpr uint64_t kNotTakenNs = 2'000'000'000;  // a full queue this long: the camera takes nothing
constexpr uint64_t kStatisticsPeriodNs = 60'000'000'000;  // a line when more than this has passed
constexpr uint64_t kIdlePauseNs = 2'000'000;     // connected, no new frame
constexpr uint64_t kSearchPauseNs = 20'000'000;  // not connected, also right after an attempt

}  // namespace

FeedLoop::FeedLoop() : last_seq_(g_shm != nullptr ? shm::load_seq(*g_shm) : 0) {}

bool FeedLoop::pass() {
  if (shm_stop_requested()) return false;
  const uint64_t now = core::host_time_ns();
  if (now >= next_heartbeat_) {
    shm_heartbeat();
    next_heartbeat_ = now + kHeartbeatPeriodNs;
  }
  if (connection_.running) {
    connected_pass(now);
  } else {
    disconnected_pass(now);
  }
  return !parent_gone();
}

void FeedLoop::end() {
  connection_.disconnect();
  frames_.release_pool();
}

void FeedLoop::connected_pass(uint64_t now) {
  if (now >= next_liveness_) {
    next_liveness_ = now + kLivenessPeriodNs;
    if (!device_answers(connection_.device)) {
      went_away();
      return;
    }
  }
  take_frame(now);
}

// A steady stream of frames is taken at the host's pace: no pause after a frame.
void FeedLoop::take_frame(uint64_t now) {
  const auto frame = shm_poll_frame(last_seq_);
  if (!frame) {
    core::sleep_for(kIdlePauseNs);
    return;
  }
  if (!frame->valid) return;  // that counter value is consumed all the same
  switch (frames_.send(*frame, shm_fps(), connection_.queue.get())) {
    case Outcome::kSkipped:
      return;
    case Outcome::kSent:
      shm_set_frames(++sent_);
      report_taken(now);
      break;
    case Outcome::kDropped:
      ++dropped_;
      report_not_taken(now);
      break;
  }
  // The first frame that reaches the queue prints the line at once, then at most once a minute.
  if (!last_statistics_ || now - *last_statistics_ > kStatisticsPeriodNs) {
    log_line("feed: %u frames sent, %u dropped (queue full), %dx%d\n", sent_, dropped_, frame->width,
             frame->height);
    last_statistics_ = now;
  }
}

void FeedLoop::report_taken(uint64_t now) {
  last_taken_ = now;
  if (!not_taken_) return;
  not_taken_ = false;
  set_state(kStateRunning, "connected to KAVREN Camera");
  log_line("connected to KAVREN Camera\n");
}

// The device still answers, but its link is gone or stuck: to the host that is a camera gone, and
// back once frames flow again.
void FeedLoop::report_not_taken(uint64_t now) {
  if (not_taken_ || now - last_taken_ < kNotTakenNs) return;
  not_taken_ = true;
  log_line("KAVREN Camera went away - reconnecting\n");
  set_state(kStateWaiting, "KAVREN Camera went away, reconnecting");
}

// The next pass searches at once: the last attempt lies at least one liveness period back.
void FeedLoop::went_away() {
  log_line("KAVREN Camera went away - reconnecting\n");
  connection_.disconnect();  // the pool stays for the frames after the reconnection
  not_taken_ = false;
  set_state(kStateWaiting, "KAVREN Camera went away, reconnecting");
}

void FeedLoop::disconnected_pass(uint64_t now) {
  if (now >= next_attempt_) {
    next_attempt_ = now + kAttemptPeriodNs;
    attempt(now);
  }
  core::sleep_for(kSearchPauseNs);
}

void FeedLoop::attempt(uint64_t now) {
  if (connection_.connect()) {
    set_state(kStateRunning, "connected to KAVREN Camera");
    log_line("connected to KAVREN Camera\n");
    next_liveness_ = now + kLivenessPeriodNs;
    last_taken_ = now;
    return;
  }
  // Only a denied permission is worth naming; anything else reads as an extension not enabled.
  set_state(kStateWaiting, capture::authorization_status() == capture::kAuthorizationDenied
                               ? "no camera permission - KAVREN Camera cannot be reached"
                               : "KAVREN Camera is not enabled yet");
}
