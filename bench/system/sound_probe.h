// The bench's player and recorder of "KAVREN 麦克风": one stream plays into the sink node, one
// records the source node, each opened again whenever its node comes back. Every played frame
// carries its number (exact in a float sample), so the recorder tells when the first frame played
// after a given moment came back: the microphone carries sound again.
#pragma once

#include <atomic>
#include <cstdint>

#include "live_client.h"

namespace kavren::bench {

class SoundProbe {
 public:
  SoundProbe();
  NodeFollower* player() { return &player_; }
  NodeFollower* recorder() { return &recorder_; }

  // From now on, watch for a frame played from now on.
  void mark();
  // When the first such frame was recorded (CLOCK_MONOTONIC ns), or 0 while none was.
  uint64_t first_after_mark() const { return first_after_mark_.load(); }
  // Frames played so far, and frames recorded that carried a played number.
  uint64_t played() const { return played_.load(); }
  uint64_t recorded() const { return recorded_.load(); }

 private:
  class Stream : public NodeFollower {
   public:
    Stream(SoundProbe* probe, const char* node_name, bool plays) : probe_(probe), node_name_(node_name), plays_(plays) {}
    bool matches(const kavren::pipewire::Properties& props) const override;
    pw_stream* open(pw_core* core, const char* serial) override;

   private:
    static void on_process(void* data);
    SoundProbe* probe_;
    const char* node_name_;
    bool plays_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
  };

  void play(float* out, uint32_t frames);
  void record(const float* in, uint32_t frames);

  Stream player_, recorder_;
  std::atomic<uint64_t> played_{0}, recorded_{0};
  std::atomic<uint64_t> mark_{UINT64_MAX}, first_after_mark_{0};
};

}  // namespace kavren::bench
