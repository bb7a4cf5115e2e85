// Stream properties, the format pick and its effective index, authorisation, start and stop.
#include "kr_stream_source.h"

#include <mutex>

#include "kavren/core/number.h"
#include "kavren_ids.h"
#include "kr_device_source.h"
#include "kr_log.h"
#include "kr_sizes.h"

namespace kc = kavren::core;
namespace km = kavren::media;
namespace cmio = kavren::cmio;

namespace {

// What the sink stream answers about its buffer queue.
constexpr int32_t kSinkQueueSize = 2;
constexpr int32_t kSinkBuffersRequiredForStartup = 1;
constexpr int32_t kSinkUnderrunCount = 0;
constexpr int32_t kSinkEndOfData = 0;

// Shortest frame duration a client may set, in seconds (exclusive).
constexpr double kMinFrameDuration = 0.001;

}  // namespace

// The stored index starts at 1, which is 1920x1080 in kSizes, when the list has at least two
// entries, otherwise at 0. The device is held weakly, so a stream source does not keep it alive,
// and each use has to lock the pointer and cope with null.
KRStreamSource::KRStreamSource(std::weak_ptr<KRDeviceSource> device, bool sink, kc::Ref<kc::Array> formats)
    : isSink_(sink),
      device_(std::move(device)),
      fmts_(std::move(formats)),
      activeIndex_(fmts_ && fmts_->size() > 1 ? 1 : 0),
      frameDuration_(km::make_time(1, 30)) {}

// Hands out a counted reference taken under the lock, so the client stays alive for the caller
// even if it is replaced a moment later.
kc::Ref<cmio::Client> KRStreamSource::sinkClient() const {
  std::lock_guard<kc::UnfairLock> lock(lock_);
  return sinkClient_;
}

void KRStreamSource::setSinkClient(kc::Ref<cmio::Client> client) {
  // Declared outside the locked block so that the previous client's reference is dropped after the
  // unlock; releasing it never happens while the lock is held.
  kc::Ref<cmio::Client> old;
  {
    std::lock_guard<kc::UnfairLock> lock(lock_);
    old = std::move(sinkClient_);
    sinkClient_ = std::move(client);
  }
}

// Matches by address. The caller must still hold a reference to the stopped client, as the work
// queued by stopSink does, or a new client could reuse that address and be cleared by mistake.
void KRStreamSource::clearSinkClient(const cmio::Client* stopped) {
  kc::Ref<cmio::Client> old;
  {
    std::lock_guard<kc::UnfairLock> lock(lock_);
    if (sinkClient_.get() == stopped) old = std::move(sinkClient_);
  }
}

km::Time KRStreamSource::frameDuration() const {
  std::lock_guard<kc::UnfairLock> lock(lock_);
  return frameDuration_;
}

void KRStreamSource::setFrameDuration(const km::Time& duration) {
  std::lock_guard<kc::UnfairLock> lock(lock_);
  frameDuration_ = duration;
}

// The sink reports its own pick. The source follows the device's index (1 if the device is gone)
// until an application has picked; the pick then holds while there is no picture, or while its
// orientation matches the followed size. Example: with pick 3 (3840x2160) and a picture present,
// follow index 1 gives 3, but follow index 5 (1080x1920) gives 5.
int64_t KRStreamSource::effectiveIndex() const {
  const int64_t active = activeIndex_.load();
  if (isSink_) return active;
  auto device = device_.lock();
  const int64_t follow = device ? device->followIndex() : 1;
  if (!userSet_.load()) return follow;
  if (!device || !device->hasPicture()) return active;
  // setActiveIndex stores its argument unchecked, so the range is tested before kSizes is indexed.
  if (active < 0 || active >= kSizeCount) return follow;
  // The picture's orientation overrides the application's pick.
  const bool picked_portrait = kr_is_portrait(kSizes[active].w, kSizes[active].h);
  return picked_portrait == kr_is_portrait(kSizes[follow].w, kSizes[follow].h) ? active : follow;
}

cmio::PropertySet KRStreamSource::available_properties() const {
  cmio::PropertySet keys{cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration};
  if (isSink_) {
    keys.insert({cmio::kPropertyStreamSinkBufferQueueSize, cmio::kPropertyStreamSinkBuffersRequiredForStartup,
                 cmio::kPropertyStreamSinkBufferUnderrunCount, cmio::kPropertyStreamSinkEndOfData});
  }
  return keys;
}

kc::Ref<cmio::StreamProperties> KRStreamSource::stream_properties(const cmio::PropertySet& keys,
                                                                  kc::Ref<cmio::Error>* /*error*/) {
  auto properties = cmio::StreamProperties::make(kc::Dictionary::make().get());
  auto answer = [&](const char* key, auto value) {
    if (keys.count(key) != 0) properties->set(key, kc::Number::make(value).get());
  };
  answer(cmio::kPropertyStreamActiveFormatIndex, effectiveIndex());
  if (keys.count(cmio::kPropertyStreamFrameDuration) != 0) {
    if (auto duration = km::time_to_dictionary(frameDuration())) {
      properties->set(cmio::kPropertyStreamFrameDuration, duration.get());
    }
  }
  if (isSink_) {
    answer(cmio::kPropertyStreamSinkBufferQueueSize, kSinkQueueSize);
    answer(cmio::kPropertyStreamSinkBuffersRequiredForStartup, kSinkBuffersRequiredForStartup);
    answer(cmio::kPropertyStreamSinkBufferUnderrunCount, kSinkUnderrunCount);
    answer(cmio::kPropertyStreamSinkEndOfData, kSinkEndOfData);
  }
  return properties;
}

// The result is true in every case: values that cannot be used are dropped, and the stream keeps
// what it had.
bool KRStreamSource::set_stream_properties(const cmio::StreamProperties* properties,
                                           kc::Ref<cmio::Error>* /*error*/) {
  if (properties == nullptr) return true;
  if (const auto* index = kc::cast<kc::Number>(properties->value(cmio::kPropertyStreamActiveFormatIndex))) {
    pickFormat(index->int64_value());
  }
  if (const kc::Object* duration = properties->value(cmio::kPropertyStreamFrameDuration)) setDuration(duration);
  return true;
}

// An index outside the format list is ignored without a word.
void KRStreamSource::pickFormat(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(fmts_->size())) return;
  // Choosing the index already in effect does not raise the flag. If the source follows 1 and an
  // application sets 1, the format still moves when the follow index changes; setting 3 makes it a
  // pick.
  if (!isSink_ && index != effectiveIndex()) userSet_.store(true);
  activeIndex_.store(index);
  g_log.log_default("%{public}s format -> %ld%{public}s", isSink_ ? "sink" : "source",
                    static_cast<long>(activeIndex_.load()), userSet_.load() ? " (picked by the app)" : "");
}

// Any valid duration longer than 1 ms is kept, also outside the formats' 1/60 to 1/15 s; a
// running source clock restarts with it.
void KRStreamSource::setDuration(const kc::Object* dictionary) {
  const km::Time duration = km::time_from_dictionary(dictionary);
  // Written as a negated comparison so that NaN is rejected too; exactly 0.001 s is also refused.
  if (!km::is_valid(duration) || !(km::seconds(duration) > kMinFrameDuration)) return;
  // Stored before the restart, because startSourceNow reads the duration back when it sets the new
  // timer.
  setFrameDuration(duration);
  if (isSink_) return;
  if (auto device = device_.lock(); device && device->sourceRunning()) device->startSource();
}

// Only the camera tool may feed the sink stream: any other local program could otherwise put its
// pictures into every application's camera. The source stream serves every client.
bool KRStreamSource::authorized_to_start_stream(cmio::Client* client) {
  if (!isSink_) return true;
  if (client == nullptr || client->signing_identifier() != kavren::kCamToolSigningId) {
    g_log.log_error("sink stream refused client %{public}s: only %{public}s may feed the camera",
                    client == nullptr ? "(none)" : client->signing_identifier().c_str(), kavren::kCamToolSigningId);
    return false;
  }
  // Recorded here because consumeLoop stops as soon as it finds no client.
  setSinkClient(kc::Ref<cmio::Client>::retain(client));
  return true;
}

bool KRStreamSource::start_stream(kc::Ref<cmio::Error>* /*error*/) {
  if (auto device = device_.lock()) {
    if (isSink_) {
      device->startSink();
    } else {
      device->startSource();
    }
  }
  return true;
}

bool KRStreamSource::stop_stream(kc::Ref<cmio::Error>* /*error*/) {
  // activeIndex_ keeps its value, but effectiveIndex disregards it for the source while the flag
  // is false.
  if (!isSink_) userSet_.store(false);  // the application's pick lapses with the stream
  if (auto device = device_.lock()) {
    if (isSink_) {
      device->stopSink();
    } else {
      device->stopSource();
    }
  }
  return true;
}
