// Capture sessions: one input, one output, started and stopped through the device's back end.
#include "kavren/capture/session.h"

namespace kavren::capture {

core::Ref<Session> Session::make() { return core::Ref<Session>::adopt(new Session()); }

// Stopping comes first so that queued frames are drained before the output is marked free for
// another session.
Session::~Session() {
  stop_running();
  if (output_) output_->in_session_.store(false);  // free for another session
}

// Calls nest: after two begins, start_running returns kStatusConfiguring until the second commit.
// A session already running keeps running.
void Session::begin_configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++configuring_;
}

void Session::commit_configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A commit without a begin is ignored, so the count never goes below zero.
  if (configuring_ > 0) --configuring_;
}

bool Session::can_add_input(DeviceInput* input) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input != nullptr && !input_ && input->device()->driver().accepts_session();
}

Status Session::add_input(DeviceInput* input) {
  if (!can_add_input(input)) return kStatusRefused;
  std::lock_guard<std::mutex> lock(mutex_);
  input_ = core::Ref<DeviceInput>::retain(input);
  return media::kStatusOk;
}

bool Session::can_add_output(VideoDataOutput* output) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (output == nullptr || output_ || output->in_session_.load()) return false;
  // Without an input there is no driver to ask, so the output is accepted.
  return !input_ || input_->device()->driver().accepts_output();
}

Status Session::add_output(VideoDataOutput* output) {
  if (!can_add_output(output)) return kStatusRefused;
  std::lock_guard<std::mutex> lock(mutex_);
  // can_add_output released the mutex on return, so both conditions are tested again. The mutex
  // guards this session only; the atomic exchange lets just one of several sessions claim the
  // output. output_ is tested first so that a refusal there leaves the new output's flag
  // untouched.
  if (output_ || output->in_session_.exchange(true)) return kStatusRefused;  // taken meanwhile
  output_ = core::Ref<VideoDataOutput>::retain(output);
  return media::kStatusOk;
}

Status Session::start_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (configuring_ > 0) return kStatusConfiguring;
  if (!input_ || !output_) return media::kStatusInvalidArgument;
  // Starting a running session succeeds without calling the driver again.
  if (!running_) {
    Device* device = input_->device();
    const StreamSettings settings{device, device->active_format(),
                                  device->active_video_min_frame_duration()};
    device->driver().start(this, output_.get(), settings);
    running_ = true;
  }
  return media::kStatusOk;
}

void Session::stop_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Past this check input_ and output_ are set, since start_running requires both.
  if (!running_) return;
  // The driver stops before the drain, which waits only for frames already queued.
  input_->device()->driver().stop();
  output_->drain();
  running_ = false;
}

bool Session::is_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// Takes the session's mutex through is_running, so it must not be called with that mutex held.
void Session::describe(const core::Object* self, std::string* out) {
  *out = static_cast<const Session*>(self)->is_running() ? "capture session (running)"
                                                         : "capture session";
}

}  // namespace kavren::capture
