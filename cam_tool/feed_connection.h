// feed's link to the virtual camera through the camera service's client calls: finding the device
// by its UID or name, the sink stream's buffer queue, starting and stopping the stream, and the
// liveness question asked of a connected device.
#pragma once

#include "kavren/cmio/hardware.h"
#include "kavren/media/simple_queue.h"

// The connection record: zeroed as a whole at start, before every attempt and on every disconnect.
struct FeedConnection {
  kavren::cmio::ObjectID device = 0;
  kavren::cmio::ObjectID stream = 0;        // the sink stream, the device's second stream
  kavren::core::Ref<kavren::media::SimpleQueue> queue;  // its buffer queue, one reference
  bool running = false;                     // the stream was started: feed is connected

  // One connection attempt from a zeroed record. On success the stream runs and `running` is
  // true; on failure the line saying why (if any) has been written and the record is zero again.
  bool connect();
  // Stops the stream when it runs (its result is of no use: the device may be gone), releases the
  // queue and zeroes the record.
  void disconnect();
};

// The queue-altered callback handed over with the sink's buffer queue: feed learns nothing from
// it (a full queue is seen by its count), so it does nothing.
void queue_altered(kavren::cmio::ObjectID stream, void* token, void* ref_con);

// The virtual camera among the camera service's devices, in list order: the first whose UID is the
// virtual camera's, or whose name is "KAVREN Camera". 0 when there is none or the list is
// unreadable.
kavren::cmio::ObjectID find_virtual_camera();

// True while the device still answers a question for its name.
bool device_answers(kavren::cmio::ObjectID device);
