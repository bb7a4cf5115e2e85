// The client side: object properties by address, start and stop, and a device that stops
// answering. (What the tool does with the scripted failures is tested with the tool.)
#include <cstring>

#include "cmio_fixture.h"
#include "kavren/core/string.h"
#include "kavren_ids.h"

namespace {

// Global scope and main element, where the properties read here are found. A test that needs
// another scope builds its address by hand.
constexpr cmio::PropertyAddress address(uint32_t selector) {
  return {selector, cmio::kObjectPropertyScopeGlobal, cmio::kObjectPropertyElementMain};
}

// Asks for the size first and then fetches into a buffer of that size. The outcome goes to status,
// which each call overwrites, so check it before the next one.
std::vector<cmio::ObjectID> read_ids(cmio::ObjectID object, uint32_t selector, cmio::Status* status) {
  const auto a = address(selector);
  uint32_t size = 0;
  *status = cmio::ObjectGetPropertyDataSize(object, &a, 0, nullptr, &size);
  if (*status != cmio::kStatusOk) return {};
  // Sizes are in bytes and an ID takes 4, so a size of 8 means two IDs.
  std::vector<cmio::ObjectID> ids(size / 4);
  uint32_t used = 0;
  *status = cmio::ObjectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data());
  // Cut to what was really written, which may be less than the size announced before.
  ids.resize(used / 4);
  return ids;
}

// A text property hands over a pointer to a string object, not characters, so the buffer is the
// pointer variable itself. An error gives an empty text, which lets callers compare the text
// alone.
std::string read_text(cmio::ObjectID object, uint32_t selector, cmio::Status* status) {
  const auto a = address(selector);
  const kc::String* text = nullptr;
  uint32_t used = 0;
  *status = cmio::ObjectGetPropertyData(object, &a, 0, nullptr, sizeof text, &used, &text);
  if (*status != cmio::kStatusOk) return "";
  EXPECT_EQ(used, sizeof text);
  std::string out(text->utf8());
  // The caller owns a reference to the string. It is given back only after the text has been
  // copied out, because the release may free the string.
  kc::release(text);
  return out;
}

using CmioClient = CmioFixture;

TEST_F(CmioClient, DeviceListNamesUidAndStreamsByAddress) {
  cmio::Status status;
  const auto devices = read_ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices, &status);
  ASSERT_EQ(status, cmio::kStatusOk);
  ASSERT_EQ(devices, std::vector<cmio::ObjectID>{device->object_id()});
  EXPECT_EQ(read_text(devices[0], cmio::kDevicePropertyDeviceUID, &status), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(read_text(devices[0], cmio::kObjectPropertyName, &status), "Test Camera");
  // Source before sink: the short-buffer test relies on this order when it expects the source as
  // the one ID that fits.
  EXPECT_EQ(read_ids(devices[0], cmio::kDevicePropertyStreams, &status),
            (std::vector<cmio::ObjectID>{source->object_id(), sink->object_id()}));
  EXPECT_EQ(read_text(sink->object_id(), cmio::kObjectPropertyName, &status), "In");

  uint32_t size = 0;
  const auto uid = address(cmio::kDevicePropertyDeviceUID);
  EXPECT_EQ(cmio::ObjectGetPropertyDataSize(devices[0], &uid, 0, nullptr, &size), cmio::kStatusOk);
  // The size of a pointer, however long the UID is.
  EXPECT_EQ(size, sizeof(const kc::String*));
}

TEST_F(CmioClient, RefusesUnknownObjectsSelectorsScopesAndShortBuffers) {
  uint32_t size = 0, used = 0, small = 0;
  const auto name = address(cmio::kObjectPropertyName);
  EXPECT_EQ(cmio::ObjectGetPropertyDataSize(9999, &name, 0, nullptr, &size), cmio::kStatusBadObject);
  // A selector that devices answer, asked of the system object: whether a property is known
  // depends on the object.
  const auto streams_of_system = address(cmio::kDevicePropertyStreams);
  EXPECT_EQ(cmio::ObjectGetPropertyDataSize(cmio::kObjectSystemObject, &streams_of_system, 0, nullptr, &size),
            cmio::kStatusUnknownProperty);
  // The selector is right and the scope is not, which is answered like an unknown property.
  const cmio::PropertyAddress input_scope{cmio::kObjectPropertyName, kc::fourcc("inpt"), 0};
  EXPECT_EQ(cmio::ObjectGetPropertyDataSize(device->object_id(), &input_scope, 0, nullptr, &size),
            cmio::kStatusUnknownProperty);
  // Four bytes cannot hold a pointer on a 64-bit system, and a cut pointer would be useless, so
  // the call is refused where a list would be shortened.
  EXPECT_EQ(cmio::ObjectGetPropertyData(device->object_id(), &name, 0, nullptr, sizeof small, &used, &small),
            cmio::kStatusBadPropertySize);
  EXPECT_EQ(cmio::ObjectGetPropertyData(device->object_id(), nullptr, 0, nullptr, 8, &used, &size),
            cmio::kStatusIllegalOperation);
  // An ID list is cut to the buffer.
  cmio::ObjectID one = 0;
  const auto streams = address(cmio::kDevicePropertyStreams);
  // The device has two streams, 8 bytes of IDs. With room for 4 the call still succeeds and
  // reports 4 used, so success does not mean that the list is complete.
  EXPECT_EQ(cmio::ObjectGetPropertyData(device->object_id(), &streams, 0, nullptr, 4, &used, &one), cmio::kStatusOk);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(one, source->object_id());
}

TEST_F(CmioClient, AnAbsentDeviceLeavesTheListAndStopsAnsweringUntilItReturns) {
  cmio::Status status;
  // Only the presence is switched. The device keeps its ID, so the same number is refused while it
  // is away and answers again afterwards.
  cmio::testing::set_device_present(device->object_id(), false);
  EXPECT_TRUE(read_ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices, &status).empty());
  read_text(device->object_id(), cmio::kObjectPropertyName, &status);
  EXPECT_EQ(status, cmio::kStatusBadObject);
  EXPECT_EQ(cmio::DeviceStartStream(device->object_id(), sink->object_id()), cmio::kStatusBadObject);
  cmio::testing::set_device_present(device->object_id(), true);
  EXPECT_EQ(read_text(device->object_id(), cmio::kObjectPropertyName, &status), "Test Camera");
}

TEST_F(CmioClient, StartAndStopReachTheStreamSourceWithTheClientsIdentity) {
  EXPECT_EQ(cmio::DeviceStartStream(device->object_id(), sink->object_id()), cmio::kStatusOk);
  EXPECT_EQ(sink_source->starts.load(), 1);
  EXPECT_EQ(sink_source->last_client, kavren::kCamToolSigningId);
  EXPECT_EQ(provider_source->connects.load(), 1);  // once per connection
  {
    // While this object lives, calls count as another client's. Its first use adds a connection,
    // and the end of the block disconnects it and makes the tool the caller again, which the stop
    // of the sink below depends on.
    cmio::testing::ScopedClient other("org.example.viewer");
    EXPECT_EQ(cmio::DeviceStartStream(device->object_id(), source->object_id()), cmio::kStatusOk);
    EXPECT_EQ(source_source->last_client, "org.example.viewer");
    EXPECT_EQ(provider_source->connects.load(), 2);
  }
  EXPECT_EQ(provider_source->disconnects.load(), 1);
  EXPECT_EQ(cmio::DeviceStopStream(device->object_id(), sink->object_id()), cmio::kStatusOk);
  EXPECT_EQ(sink_source->stops.load(), 1);

  // Two different refusals: a client that is not accepted gets "not permitted", while an accepted
  // one whose start fails gets "failed". accept is set back before start_ok is cleared, so the
  // second answer can only come from the start.
  sink_source->accept = false;
  EXPECT_EQ(cmio::DeviceStartStream(device->object_id(), sink->object_id()), cmio::kStatusNotPermitted);
  sink_source->accept = true;
  sink_source->start_ok = false;
  EXPECT_EQ(cmio::DeviceStartStream(device->object_id(), sink->object_id()), cmio::kStatusFailed);
  // A stream of another device.
  EXPECT_EQ(cmio::DeviceStartStream(device->object_id() + 1000, sink->object_id()), cmio::kStatusBadObject);
}

// Two viewers of one stream: it starts with the first and stops with the last, whether the last
// one stops or goes away; a client cannot stop what it did not start.
TEST_F(CmioClient, StartsAndStopsAreCountedPerClient) {
  // Both act for whichever client is current when they are called, so the same start() counts for
  // the viewer inside the blocks below.
  const auto start = [&] { return cmio::DeviceStartStream(device->object_id(), source->object_id()); };
  const auto stop = [&] { return cmio::DeviceStopStream(device->object_id(), source->object_id()); };
  EXPECT_EQ(stop(), cmio::kStatusIllegalOperation);  // never started
  ASSERT_EQ(start(), cmio::kStatusOk);
  ASSERT_EQ(start(), cmio::kStatusOk);  // the same client again: still one start
  EXPECT_EQ(source_source->starts.load(), 1);
  {
    cmio::testing::ScopedClient other("org.example.viewer");
    ASSERT_EQ(start(), cmio::kStatusOk);
    EXPECT_EQ(source_source->starts.load(), 1);
    EXPECT_EQ(stop(), cmio::kStatusOk);
    EXPECT_EQ(stop(), cmio::kStatusIllegalOperation);  // stopped already
    EXPECT_EQ(source_source->stops.load(), 0);       // the first client still receives
    // Started again on purpose, so that the viewer leaves while still holding the stream.
    ASSERT_EQ(start(), cmio::kStatusOk);
  }  // the second client goes away while started: the first one still holds the stream
  EXPECT_EQ(source_source->stops.load(), 0);
  {
    // The name is the same but the connection is new. Starts belong to the connection, so nothing
    // of the earlier viewer's is left to stop.
    cmio::testing::ScopedClient other("org.example.viewer");
    EXPECT_EQ(stop(), cmio::kStatusIllegalOperation);  // a new connection started nothing
  }
  // One stop undoes both starts of the first client, and as nobody else holds the stream, the
  // source is stopped for the first time.
  EXPECT_EQ(stop(), cmio::kStatusOk);
  EXPECT_EQ(source_source->stops.load(), 1);

  {  // the last client disconnecting stops the stream
    cmio::testing::ScopedClient other("org.example.viewer");
    // Nobody holds the stream any more, so this start reaches the source and the count goes from 1
    // to 2. No stop() follows; leaving the block has to bring the stops to 2.
    ASSERT_EQ(start(), cmio::kStatusOk);
    EXPECT_EQ(source_source->starts.load(), 2);
  }
  EXPECT_EQ(source_source->stops.load(), 2);
}

}  // namespace
