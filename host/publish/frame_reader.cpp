/*
 * Assembles each frame from as many reads as the descriptor needs, and at a clean end either stops
 * or seeks back to the start and goes on within the same call.
 */
#include "frame_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavren::publish {

FrameReader::FrameReader(int fd, size_t frame_bytes, bool loop, std::function<bool()> interrupted)
    : fd_(fd), frame_bytes_(frame_bytes), loop_(loop), interrupted_(std::move(interrupted)) {}

bool FrameReader::rewind() {
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    error_ = std::string("cannot read the input again from its start: ") + std::strerror(errno);
    return false;
  }
  // Cleared so that a pass yielding nothing ends the input, even after earlier passes gave frames.
  frames_this_pass_ = 0;
  return true;
}

FrameReader::Result FrameReader::read(uint8_t* frame) {
  size_t have = 0;
  while (have < frame_bytes_) {
    const ssize_t n = ::read(fd_, frame + have, frame_bytes_ - have);
    if (n > 0) {
      have += size_t(n);
    } else if (n == 0 && have > 0) {
      partial_ = have;
      return Result::kShortFrame;
    } else if (n == 0) {
      // A pass without a single frame would loop for ever on an empty file.
      if (!loop_ || frames_this_pass_ == 0) return Result::kEnd;
      if (!rewind()) return Result::kError;
    } else if (errno == EINTR) {
      // A signal the callback does not count as a stop just repeats the read, keeping the bytes
      // gathered so far.
      if (interrupted_()) return Result::kInterrupted;
    } else {
      error_ = std::string("cannot read the input: ") + std::strerror(errno);
      return Result::kError;
    }
  }
  ++frames_;
  ++frames_this_pass_;
  return Result::kFrame;
}

}  // namespace kavren::publish
