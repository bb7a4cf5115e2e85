/*
 * Turns the status of up to two regions into one line of text and prints it to a stream. How it
 * prints is settled at construction: a terminal line is overwritten on every call, while other
 * output gets whole lines at intervals. Before other text goes to the same terminal, finish() must
 * close the open line.
 */
#include "status_line.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

namespace kavren::demo {

namespace {

// Uses the system clock because heartbeats are wall-clock seconds since 1970.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string describe(const host::ToolStatus& status, double now_seconds) {
  char text[400];
  if (status.heartbeat <= 0) {
    std::snprintf(text, sizeof text, "state %d %s, no heartbeat yet, %u frames", status.state,
                  status.message.c_str(), status.frames);
  } else {
    // Clamped at zero, as a heartbeat written after `now_seconds` was taken would give a negative
    // age.
    std::snprintf(text, sizeof text, "state %d %s, heartbeat %.1f s ago, %u frames", status.state,
                  status.message.c_str(), std::max(0.0, now_seconds - status.heartbeat), status.frames);
  }
  return text;
}

StatusLine::StatusLine(std::FILE* out) : out_(out), terminal_(isatty(fileno(out)) == 1) {}

void StatusLine::show(const std::string& phase, const char* name_a, host::FrameRegion* a, const char* name_b,
                      host::FrameRegion* b) {
  const double now = wall_seconds();
  std::string line = "[" + phase + "]";
  if (a != nullptr) line += std::string(" ") + name_a + ": " + describe(a->status(), now);
  if (b != nullptr) line += std::string(" | ") + name_b + ": " + describe(b->status(), now);
  if (terminal_) {
    // The carriage return goes back to column one, and the escape sequence erases what a longer
    // previous line left behind.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    open_line_ = true;
  } else if (now - last_plain_at_ >= 1.0) {
    std::fprintf(out_, "%s\n", line.c_str());
    last_plain_at_ = now;
  }
  std::fflush(out_);
}

void StatusLine::finish() {
  if (open_line_) std::fputc('\n', out_);
  open_line_ = false;
  std::fflush(out_);
}

}  // namespace kavren::demo
