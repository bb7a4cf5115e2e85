// The client side of the camera service on a private PipeWire: devices rebuilt from published
// nodes, and frames of the real camera tool carried to a sink node in another connection.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "frame_region.h"
#include "kavren/cmio/hardware.h"
#include "kavren/core/string.h"
#include "kavren/media/sample_buffer.h"
#include "pipewire_instance.h"
#include "process.h"
#include "published_camera.h"

namespace kavren::test {
namespace {

using cmio::ObjectID;

// The fields are device UID, device name, source name and sink name. The sink's name differs from
// the source's, which lets the tests tell the two streams apart by name.
const PublishedCamera::Identity kCamera{"5F3C2E61-8A9B-4C7D-9E10-4B415652454E", "KAVREN Camera", "KAVREN Camera",
                                        "KAVREN Camera Input"};

cmio::PropertyAddress global(uint32_t selector) {
  return {selector, cmio::kObjectPropertyScopeGlobal, cmio::kObjectPropertyElementMain};
}

std::vector<ObjectID> ids(ObjectID object, uint32_t selector) {
  // Asks for the byte size first and then the data, and gives an empty list when either call
  // fails. Callers that poll can therefore treat an object that is not there yet like one with
  // nothing in it.
  const auto address = global(selector);
  uint32_t size = 0;
  if (cmio::ObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != cmio::kStatusOk) return {};
  std::vector<ObjectID> out(size / sizeof(ObjectID));
  uint32_t used = 0;
  if (cmio::ObjectGetPropertyData(object, &address, 0, nullptr, size, &used, out.data()) != cmio::kStatusOk) return {};
  // The second call reports how much it really wrote, so entries beyond that are cut off instead
  // of being returned as zero IDs.
  out.resize(used / sizeof(ObjectID));
  return out;
}

// The string property, or the status when the call fails.
std::string text(ObjectID object, uint32_t selector, cmio::Status* status = nullptr) {
  const auto address = global(selector);
  const core::String* s = nullptr;
  uint32_t used = 0;
  const cmio::Status st = cmio::ObjectGetPropertyData(object, &address, 0, nullptr, sizeof s, &used, &s);
  if (status != nullptr) *status = st;
  if (st != cmio::kStatusOk) return "";
  // Adopting takes over the reference that came with the property, so it is released on return.
  // The characters are copied into the result before that happens.
  auto owned = core::Ref<const core::String>::adopt(s);
  return std::string(owned->utf8());
}

class PipeWireClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // PipeWire instance.
  void SetUp() override { ASSERT_TRUE(pipewire_.ok()) << pipewire_.error(); }
  PipeWireInstance pipewire_;
};

// Publishes the same camera twice. The first round checks names, order and the removal of the
// device, the second that a device coming back under the same UID is given fresh IDs.
TEST_F(PipeWireClientTest, DeviceIsRebuiltFromItsNodesAndLeavesWithThem) {
  std::vector<ObjectID> first_ids;
  {
    PublishedCamera camera(kCamera);
    ASSERT_TRUE(camera.ok());
    // Nodes reach the client asynchronously, and the device can be listed before both of its
    // streams are. Waiting for two streams keeps the indexing below within range.
    ASSERT_TRUE(eventually([] { return ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices).size() == 1 &&
                                       ids(ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices)[0],
                                           cmio::kDevicePropertyStreams).size() == 2; }));
    const ObjectID device = ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices)[0];
    EXPECT_EQ(text(device, cmio::kDevicePropertyDeviceUID), kCamera.device_uid);
    EXPECT_EQ(text(device, cmio::kObjectPropertyName), "KAVREN Camera");
    const auto streams = ids(device, cmio::kDevicePropertyStreams);
    EXPECT_EQ(text(streams[0], cmio::kObjectPropertyName), "KAVREN Camera");  // index 0, published second
    EXPECT_EQ(text(streams[1], cmio::kObjectPropertyName), "KAVREN Camera Input");
    cmio::Status status = 0;
    // The UID belongs to the device, so a stream must answer that it does not know the property.
    // Only the status matters here and the text is dropped.
    text(streams[0], cmio::kDevicePropertyDeviceUID, &status);
    EXPECT_EQ(status, cmio::kStatusUnknownProperty);
    first_ids = {device, streams[0], streams[1]};
  }
  cmio::Status status = 0;
  // The camera was destroyed at the end of the block above, but the client learns of it later. The
  // old ID has to turn into a bad object, not keep answering with stale data.
  ASSERT_TRUE(eventually([&] {
    text(first_ids[0], cmio::kObjectPropertyName, &status);
    return status == cmio::kStatusBadObject;
  }));
  EXPECT_TRUE(ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices).empty());

  PublishedCamera again(kCamera);
  ASSERT_TRUE(eventually([] { return ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices).size() == 1; }));
  const ObjectID device = ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices)[0];
  ASSERT_TRUE(eventually([&] { return ids(device, cmio::kDevicePropertyStreams).size() == 2; }));
  // The device and both streams are compared with all three old IDs, so an ID kept from before the
  // removal cannot come to mean a new object.
  std::vector<ObjectID> now{device};
  for (ObjectID s : ids(device, cmio::kDevicePropertyStreams)) now.push_back(s);
  for (ObjectID id : now) EXPECT_EQ(std::count(first_ids.begin(), first_ids.end(), id), 0) << "ID reused: " << id;
}

// The frames the queue-altered callback reported consumed, in order.
struct Consumed {
  // Guards tokens, since the callback may run on another thread while the test is counting.
  std::mutex mutex;
  std::vector<const void*> tokens;
  // Static so that it can be passed as a plain function pointer; ref_con carries the Consumed
  // object, which must outlive the stream's use of it. Tokens are kept as addresses to compare and
  // are not dereferenced.
  static void altered(ObjectID, void* token, void* ref_con) {
    auto* self = static_cast<Consumed*>(ref_con);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->tokens.push_back(token);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return tokens.size();
  }
};

core::Ref<media::SampleBuffer> frame(int32_t w, int32_t h) {
  // The pixels are left unset, because the test using these frames follows their addresses and not
  // their content. Of the three times only the middle one is given, as the current host time.
  auto image = media::PixelBuffer::make(w, h);
  auto description = media::FormatDescription::make_for_image(image.get());
  return media::SampleBuffer::make_ready(image.get(), description.get(),
                                         {media::kTimeInvalid, media::host_time_now(), media::kTimeInvalid});
}

TEST_F(PipeWireClientTest, TheSinkQueueHoldsTwoFramesUntilStartedThenReportsConsumedFrames) {
  PublishedCamera camera(kCamera);
  ASSERT_TRUE(eventually([] {
    const auto devices = ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices);
    return devices.size() == 1 && ids(devices[0], cmio::kDevicePropertyStreams).size() == 2;
  }));
  const ObjectID device = ids(cmio::kObjectSystemObject, cmio::kHardwarePropertyDevices)[0];
  const ObjectID source = ids(device, cmio::kDevicePropertyStreams)[0];
  const ObjectID sink = ids(device, cmio::kDevicePropertyStreams)[1];
  Consumed consumed;
  core::Ref<media::SimpleQueue> queue;
  // Only the sink takes frames from a client, so asking the source for a queue is refused.
  EXPECT_EQ(cmio::StreamCopyBufferQueue(source, Consumed::altered, &consumed, &queue), cmio::kStatusIllegalOperation);
  ASSERT_EQ(cmio::StreamCopyBufferQueue(sink, Consumed::altered, &consumed, &queue), cmio::kStatusOk);
  ASSERT_TRUE(queue);

  std::vector<const void*> sent;
  // The queue holds two frames and nothing drains it before the start, so the third enqueue must
  // fail. Only accepted frames go into sent, as a refused one must not be reported as consumed.
  for (int i = 0; i < 3; ++i) {
    auto f = frame(320, 240);
    const void* raw = f.get();
    const cmio::Status status = queue->enqueue(f);
    if (i < 2) {
      EXPECT_EQ(status, cmio::kStatusOk);
      sent.push_back(raw);
    } else {
      EXPECT_EQ(status, media::kStatusQueueFull);  // nothing leaves before the stream starts
    }
  }
  EXPECT_EQ(cmio::DeviceStartStream(device, source), cmio::kStatusIllegalOperation);
  ASSERT_EQ(cmio::DeviceStartStream(device, sink), cmio::kStatusOk);
  // Frames keep coming, as a feed's do, until several have reached the sink and come back.
  ASSERT_TRUE(eventually([&] {
    // Each poll offers one new frame. A full queue is expected now and then and only means that
    // this frame is not recorded. Both counts must reach 3, which covers arrival at the sink and
    // the report back to the sender.
    auto f = frame(320, 240);
    const void* raw = f.get();
    if (queue->enqueue(f) == cmio::kStatusOk) sent.push_back(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return camera.frame_count() >= 3 && consumed.count() >= 3;
  })) << camera.frame_count() << " received, " << consumed.count() << " consumed";
  EXPECT_EQ(cmio::DeviceStopStream(device, sink), cmio::kStatusOk);
  // Each consumed frame is one that was sent, reported once. (The order is the order in which the
  // server hands buffers back, which need not be the order sent while a link starts.)
  std::lock_guard<std::mutex> lock(consumed.mutex);
  std::vector<const void*> reported;
  for (const void* token : consumed.tokens) {
    // A freed frame's address can be used again by a later one, so the same token may rightly
    // appear more than once. The check allows as many reports as sends: an address sent once
    // passes at 0 < 1, and a second report fails at 1 < 1.
    EXPECT_LT(std::count(reported.begin(), reported.end(), token), std::count(sent.begin(), sent.end(), token));
    reported.push_back(token);
    EXPECT_NE(std::find(sent.begin(), sent.end(), token), sent.end());
  }
}

// A picture whose every pixel differs from its neighbours and from other frames.
std::vector<uint8_t> picture(int32_t w, int32_t h, uint8_t salt) {
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
  // Without the i / 4093 term the bytes would repeat every 256, or 64 pixels, and all rows of a
  // 1920-wide picture would be equal, since 7680 is a multiple of 256. The term shifts each such
  // row by 1 or 2, so a misplaced row shows. The salt shifts every byte, so successive pictures
  // differ.
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + i / 4093 + salt);
  return p;
}

bool same_pixels(const ReceivedFrame& f, const std::vector<uint8_t>& p, int32_t w, int32_t h) {
  // The length is checked before any row is read. A camera that has received nothing yet gives a
  // 0x0 frame, which fails here and lets the caller go on polling.
  if (f.width != w || f.height != h || f.bytes.size() < size_t(f.stride) * size_t(h)) return false;
  // Rows are compared one by one because the received stride may be longer than w * 4; the padding
  // is not looked at.
  for (int32_t y = 0; y < h; ++y) {
    if (std::memcmp(f.bytes.data() + size_t(y) * f.stride, p.data() + size_t(y) * size_t(w) * 4, size_t(w) * 4) != 0) {
      return false;
    }
  }
  return true;
}

// The path under test runs from the shared region through the camera tool in a child process and
// over PipeWire to the sink of the camera, where the bytes are compared. The second half removes
// the camera and brings it back while the same child keeps running.
TEST_F(PipeWireClientTest, FeedCarriesFramesPixelForPixelAndFollowsTheDevice) {
  std::string error;
  const std::string name = unique_shm_name("pw-client");
  const ShmCleanup cleanup(name);
  auto region = host::FrameRegion::create(name, 30, error);
  ASSERT_NE(region, nullptr) << error;
  // Held by pointer so that it can be destroyed and published again in the middle of the test.
  auto camera = std::make_unique<PublishedCamera>(kCamera);
  auto feed = ChildProcess::start({KAVREN_CAM_PATH, "feed", region->name()});
  ASSERT_NE(feed, nullptr);
  // State 2 is the connected state, as the message checked next confirms. On failure the child's
  // error output is printed, since its own account is the best clue.
  ASSERT_TRUE(eventually([&] { return region->status().state == 2; })) << feed->err();
  EXPECT_EQ(region->status().message, "connected to KAVREN Camera");

  struct Case {
    int32_t w, h;
  };
  uint8_t salt = 0;
  // Sizes change from one picture to the next on the same link, up to the largest in both shapes.
  for (const Case c : {Case{1920, 1080}, Case{1080, 1920}, Case{641, 3}, Case{3840, 2160}, Case{2160, 3840},
                       Case{1, 1}}) {
    // A new salt for each size means that a frame left over from an earlier case cannot match.
    const auto p = picture(c.w, c.h, ++salt);
    ASSERT_TRUE(eventually([&] {
      // Published again on each try, since the camera keeps only its latest frame and a single
      // publication could be missed or still be on its way when checked.
      region->publish(p.data(), c.w, c.h, size_t(c.w) * 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return same_pixels(camera->last_frame(), p, c.w, c.h);
    })) << c.w << "x" << c.h << " last " << camera->last_frame().width << "x" << camera->last_frame().height << "\n"
        << feed->err() << pipewire_.logs();
  }
  // Read before the camera goes, for the comparison after the reconnection.
  const uint32_t frames_before = region->status().frames;

  camera.reset();
  // The went-away message stands only until the search that follows at once.
  ASSERT_TRUE(eventually([&] {
    return feed->err().find("[kavren_cam] KAVREN Camera went away - reconnecting\n") != std::string::npos;
  }));
  // State 1 is the search for a device, and unlike the message it lasts, because no camera is
  // published at this point.
  EXPECT_TRUE(eventually([&] { return region->status().state == 1; }));

  // The identity is the same but the nodes are new, so the running tool has to find them by itself
  // and return to state 2.
  camera = std::make_unique<PublishedCamera>(kCamera);
  ASSERT_TRUE(eventually([&] { return region->status().state == 2; })) << feed->err();
  const auto p = picture(64, 48, ++salt);
  ASSERT_TRUE(eventually([&] {
    region->publish(p.data(), 64, 48, 64 * 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return same_pixels(camera->last_frame(), p, 64, 48);
  })) << feed->err();
  EXPECT_GT(region->status().frames, frames_before);

  // The stop request travels through the shared region. The region is removed only after the child
  // has exited, and exit code 0 shows that it ended by its own choice and not through a crash.
  region->request_stop();
  ASSERT_TRUE(feed->wait());
  EXPECT_EQ(feed->exit_code(), 0);
  region->remove();
}

}  // namespace
}  // namespace kavren::test
