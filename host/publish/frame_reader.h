// Whole frames from a file or a pipe: each read returns one complete frame, the clean end of the
// input, or the end inside a frame (whose bytes are never handed out as a frame). A regular file
// may be read again from its start when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavren::publish {

class FrameReader {
 public:
  enum class Result { kFrame, kEnd, kShortFrame, kError, kInterrupted };

  // Reads frames of `frame_bytes` from `fd` (not closed here). With `loop` the input starts again
  // at its beginning when it ends after at least one whole frame (the fd must be seekable).
  // `interrupted` is asked whenever a read was interrupted by a signal.
  FrameReader(int fd, size_t frame_bytes, bool loop, std::function<bool()> interrupted);

  // Fills `frame` (frame_bytes long) with the next frame.
  Result read(uint8_t* frame);

  uint64_t frames() const { return frames_; }        // whole frames read so far
  size_t partial_bytes() const { return partial_; }  // after kShortFrame: the bytes of the last one
  const std::string& error() const { return error_; }  // after kError

 private:
  bool rewind();
  int fd_;
  size_t frame_bytes_;
  bool loop_;
  std::function<bool()> interrupted_;
  uint64_t frames_ = 0;
  uint64_t frames_this_pass_ = 0;
  size_t partial_ = 0;
  std::string error_;
};

}  // namespace kavren::publish
