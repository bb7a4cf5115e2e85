// The client side of the camera service, in the shape of the system's C interface: objects by
// 32-bit ID (the system object is 1), properties by address (selector, scope, element) with a
// data-size call and a data call, a stream's buffer queue, and device start/stop of a stream. Every
// call returns a 32-bit status, 0 on success. Calls come from the calling process's connection to
// the service; its client carries the process's signing identifier.
#pragma once

#include <cstdint>

#include "kavren/cmio/extension.h"
#include "kavren/core/object.h"
#include "kavren/media/pixel_buffer.h"
#include "kavren/media/simple_queue.h"

namespace kavren::cmio {

inline constexpr ObjectID kObjectSystemObject = 1;
inline constexpr ObjectID kObjectUnknown = 0;

struct PropertyAddress {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
};

inline constexpr uint32_t kObjectPropertyScopeGlobal = core::fourcc("glob");
inline constexpr uint32_t kObjectPropertyElementMain = 0;

// Selectors. Strings are handed out as one `const core::String*` reference that the caller
// releases; lists as arrays of 32-bit object IDs.
inline constexpr uint32_t kHardwarePropertyDevices = core::fourcc("dev#");   // system object
inline constexpr uint32_t kDevicePropertyDeviceUID = core::fourcc("uid ");   // device
inline constexpr uint32_t kObjectPropertyName = core::fourcc("lnam");        // device, stream
inline constexpr uint32_t kDevicePropertyStreams = core::fourcc("stm#");     // device

// The size in bytes of the property's data. Qualifiers are not used (size 0, none).
Status ObjectGetPropertyDataSize(ObjectID object, const PropertyAddress* address, uint32_t qualifier_size,
                                 const void* qualifier, uint32_t* data_size);
// Fills data (data_size bytes) and stores the bytes used. An ID list is cut to the buffer; a string
// needs room for one reference (kStatusBadPropertySize otherwise).
Status ObjectGetPropertyData(ObjectID object, const PropertyAddress* address, uint32_t qualifier_size,
                             const void* qualifier, uint32_t data_size, uint32_t* data_used, void* data);

// Called when the other side altered the queue: token is the sample buffer the extension took
// (sink) or delivered (source), valid for the call only.
using StreamQueueAlteredProc = void (*)(ObjectID stream, void* token, void* ref_con);

// The stream's buffer queue for this connection, one reference for the caller. A sink stream's
// extension consumes what the caller enqueues; a source stream's frames arrive in it (the oldest is
// dropped when it is full). A second call replaces the connection's earlier queue.
Status StreamCopyBufferQueue(ObjectID stream, StreamQueueAlteredProc queue_altered, void* ref_con,
                             core::Ref<media::SimpleQueue>* queue);
// Starts a stream of a device: the extension is asked whether this client may start it, then
// starts it. kStatusNotPermitted when the client is refused.
Status DeviceStartStream(ObjectID device, ObjectID stream);
Status DeviceStopStream(ObjectID device, ObjectID stream);

// A pixel buffer pool (buffer attributes as media::PixelBufferPool::make takes them; none when
// they are not valid) for the frames this process enqueues on a sink stream's buffer queue. Where
// the service carries frames in buffers of its own, the pool lends those of the sink stream this
// process feeds, whichever that is now: a frame written into one leaves without a further copy,
// and while every one is on its way a new buffer fails with kStatusWouldExceedAllocationThreshold.
// While there are none to lend, and in a service without such buffers, its buffers are its own.
core::Ref<media::PixelBufferPool> SinkPixelBufferPoolCreate(const core::Dictionary* buffer_attributes);

}  // namespace kavren::cmio
