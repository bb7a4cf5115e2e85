// What makes a device's nodes a driver of the graph: a timer on PipeWire's data loop that, while
// the device's driving node streams and drives, starts one graph cycle at each cycle time of the
// device's own clock, after writing the cycle into the node's clock (the time, position and length
// every node of the graph reads). When the server hands the node to another driver (a sound card,
// which outranks the device), the timer rests and the node follows that driver.
//
// The node starts each cycle itself (`start(node)`): an input node by queueing the buffer it
// produced, which a driving stream hands on at once, starting the graph; pw_stream_trigger_process,
// the other way, also makes the stream wake its main loop at the end of every cycle, a second
// thread woken per cycle for nothing.
//
// Threads: the constructor, the destructor, io_changed() and set_streaming() run on the main loop;
// they hand their news to the data loop and wait for it there, so the timer, the clock area and
// the cycle are the data loop's alone.
#pragma once

#include <cstdint>

#include "device_clock.h"

struct pw_loop;
struct spa_io_clock;
struct spa_loop;
struct spa_io_position;
struct spa_source;

namespace kavren::audiod {

class ClockDriver {
 public:
  // `start(node)` starts a graph cycle from the driving node.
  ClockDriver(pw_loop* data_loop, void (*start)(void*), void* node, AudioServerPlugInDriverRef driver,
              AudioObjectID device, const DeviceIo& io);
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  // The node's io_changed event: its clock or the graph position it runs in.
  void io_changed(uint32_t id, void* area, uint32_t size);
  // The node started or stopped streaming.
  void set_streaming(bool streaming);
  // Data loop, within a cycle this driver started: its host time and length in graph frames;
  // false while the node follows another driver.
  bool current_cycle(int64_t* ns, uint32_t* frames) const;

 private:
  struct Update;
  static int apply(spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size, void* user);
  static void on_timer(void* data, uint64_t expirations);
  void hand_over(const Update& update);
  // Data loop: the timer fires now when the node streams and drives, and rests otherwise.
  void rearm();
  bool driving() const;
  void cycle();

  pw_loop* loop_;
  void (*start_)(void*);
  void* node_;
  DeviceClock clock_;
  // The data loop's.
  spa_source* timer_ = nullptr;
  spa_io_clock* clock_io_ = nullptr;
  spa_io_position* position_ = nullptr;
  bool streaming_ = false;
  bool armed_ = false;
  int64_t cycle_ns_ = 0;
  uint32_t cycle_frames_ = 0;
};

}  // namespace kavren::audiod
