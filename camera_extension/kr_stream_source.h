// KRStreamSource: serves one of the device's two streams, the source stream that applications
// open or the sink stream that the camera tool feeds. It answers the stream's properties, keeps the
// application's format pick and the frame duration, decides the effective format, authorises the
// feeding client and hands start and stop to the device source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavren/cmio/extension.h"
#include "kavren/core/unfair_lock.h"
#include "kavren/media/time.h"

class KRDeviceSource;

class KRStreamSource final : public kavren::cmio::StreamSource {
 public:
  // initWithDevice:sink:formats:
  KRStreamSource(std::weak_ptr<KRDeviceSource> device, bool sink, kavren::core::Ref<kavren::core::Array> formats);

  // The stream-source interface; the service calls it on its client queue.
  kavren::core::Ref<kavren::cmio::StreamProperties> stream_properties(
      const kavren::cmio::PropertySet& keys, kavren::core::Ref<kavren::cmio::Error>* error) override;
  bool set_stream_properties(const kavren::cmio::StreamProperties* properties,
                             kavren::core::Ref<kavren::cmio::Error>* error) override;
  bool authorized_to_start_stream(kavren::cmio::Client* client) override;
  bool start_stream(kavren::core::Ref<kavren::cmio::Error>* error) override;
  bool stop_stream(kavren::core::Ref<kavren::cmio::Error>* error) override;
  const kavren::core::Array* formats() const override { return fmts_.get(); }
  kavren::cmio::PropertySet available_properties() const override;

  // The format index the stream reports and the source clock produces.
  int64_t effectiveIndex() const;

  bool isSink() const { return isSink_; }
  bool userSet() const { return userSet_.load(); }
  void setUserSet(bool value) { userSet_.store(value); }
  kavren::cmio::Stream* stream() const { return stream_.get(); }
  // Set once, at start-up, before the stream is published.
  void setStream(kavren::core::Ref<kavren::cmio::Stream> stream) { stream_ = std::move(stream); }
  std::shared_ptr<KRDeviceSource> device() const { return device_.lock(); }
  const kavren::core::Array* fmts() const { return fmts_.get(); }
  int64_t activeIndex() const { return activeIndex_.load(); }
  void setActiveIndex(int64_t index) { activeIndex_.store(index); }
  kavren::core::Ref<kavren::cmio::Client> sinkClient() const;
  void setSinkClient(kavren::core::Ref<kavren::cmio::Client> client);
  // Clears the feeding client only while it is still `stopped`: a client authorised since stays.
  void clearSinkClient(const kavren::cmio::Client* stopped);
  kavren::media::Time frameDuration() const;
  void setFrameDuration(const kavren::media::Time& duration);

 private:
  void pickFormat(int64_t index);
  void setDuration(const kavren::core::Object* dictionary);

  const bool isSink_;
  // Written on the client queue, read also on the device queue and the service's queue: each
  // field is read and written whole (atomics, or the small lock below; never the frame store's).
  std::atomic<bool> userSet_{false};
  kavren::core::Ref<kavren::cmio::Stream> stream_;
  std::weak_ptr<KRDeviceSource> device_;
  kavren::core::Ref<kavren::core::Array> fmts_;
  std::atomic<int64_t> activeIndex_;
  mutable kavren::core::UnfairLock lock_;  // guards sinkClient_ and frameDuration_
  kavren::core::Ref<kavren::cmio::Client> sinkClient_;
  kavren::media::Time frameDuration_;
};
