// KRDeviceSource: the centre of the camera extension. It owns the published device, both stream
// sources and the device queue on which all of its timed work runs, and its operations are split
// by concern over several files:
//   kr_device_source.cpp         start-up and the device properties
//   kr_frame_store.cpp           the latest picture and the format it makes the source follow
//   kr_picture_preparation.cpp   letterbox scaling and the placeholder picture
//   kr_source_clock.cpp          the timer that sends one frame per frame duration
//   kr_sink_consumption.cpp      the loop that takes the camera tool's buffers from the sink
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavren/cmio/extension.h"
#include "kavren/core/unfair_lock.h"
#include "kavren/dispatch/queue.h"
#include "kavren/dispatch/timer.h"
#include "kavren/media/pixel_buffer.h"
#include "kavren/media/pixel_transfer.h"
#include "kr_stream_source.h"

// A pool of 32-bit BGRA buffers of one size, or none when it cannot be made. With a stream, the
// pool of the frames sent on it: its buffers may be those the frames leave in.
kavren::core::Ref<kavren::media::PixelBufferPool> kr_make_pool(int32_t width, int32_t height,
                                                               kavren::cmio::Stream* sent_on = nullptr);

class KRDeviceSource final : public kavren::cmio::DeviceSource,
                             public std::enable_shared_from_this<KRDeviceSource> {
 public:
  // The device source, fully assembled: queue, formats, device, both stream sources and streams.
  static std::shared_ptr<KRDeviceSource> init();

  // The device-source interface.
  kavren::core::Ref<kavren::cmio::DeviceProperties> device_properties(
      const kavren::cmio::PropertySet& keys, kavren::core::Ref<kavren::cmio::Error>* error) override;
  bool set_device_properties(const kavren::cmio::DeviceProperties* properties,
                             kavren::core::Ref<kavren::cmio::Error>* error) override;
  kavren::cmio::PropertySet available_properties() const override;

  // Frame store; any thread.
  void storeLatest(kavren::media::PixelBuffer* buffer);
  int64_t followIndex() const;
  bool hasPicture() const;
  kavren::core::Ref<kavren::media::PixelBuffer> copyLatestFresh() const;

  // Picture preparation; device queue only.
  kavren::media::PixelBuffer* placeholderW(int32_t w, int32_t h);
  kavren::core::Ref<kavren::media::PixelBuffer> fitBuffer(kavren::media::PixelBuffer* picture, int32_t w, int32_t h);

  // Source clock: start and stop return at once and do their work on the device queue.
  void startSource();
  void stopSource();
  void tick();

  // Sink consumption: start and stop return at once and do their work on the device queue.
  void startSink();
  void stopSink();
  void consumeLoop();

  kavren::cmio::Device* device() const { return device_.get(); }
  KRStreamSource* source() const { return source_.get(); }
  KRStreamSource* sink() const { return sink_.get(); }
  kavren::dispatch::Queue* q() const { return q_.get(); }
  bool sourceRunning() const { return sourceRunning_.load(); }
  void setSourceRunning(bool running) { sourceRunning_.store(running); }
  bool sinkRunning() const { return sinkRunning_.load(); }
  void setSinkRunning(bool running) { sinkRunning_.store(running); }

  // Device-queue state, for tests that read it from the device queue.
  bool consuming() const { return _consuming; }
  const kavren::dispatch::Timer* timer() const { return _timer.get(); }
  const kavren::media::PixelBufferPool* pool() const { return _pool.get(); }

 private:
  KRDeviceSource() = default;
  // Runs one of this class's operations on the device queue, if the device source still exists.
  void onQueue(void (KRDeviceSource::*operation)());
  void startSourceNow();
  void stopSourceNow();
  void startSinkNow();
  void stopSinkNow(const kavren::cmio::Client* stopped);
  void consumed(kavren::media::SampleBuffer* sample, uint64_t sequence, bool has_more);

  // The frame store: _lock guards these four fields and nothing else.
  mutable kavren::core::UnfairLock _lock;
  kavren::core::Ref<kavren::media::PixelBuffer> _latest;
  uint64_t _latestAt = 0;  // host clock nanoseconds
  int32_t _picW = 0;
  int32_t _picH = 0;
  // Device queue only.
  kavren::core::Ref<kavren::media::TransferSession> _xfer;
  kavren::core::Ref<kavren::media::PixelBufferPool> _pool;
  int32_t _poolW = 0;
  int32_t _poolH = 0;
  kavren::core::Ref<kavren::media::PixelBuffer> _placeholder;
  int32_t _phW = 0;
  int32_t _phH = 0;
  kavren::core::Ref<kavren::dispatch::Timer> _timer;
  bool _consuming = false;
  // Written on the device queue, read also on the client queue.
  std::atomic<bool> sourceRunning_{false};
  std::atomic<bool> sinkRunning_{false};
  // Set at start-up, then only read.
  kavren::core::Ref<kavren::cmio::Device> device_;
  std::shared_ptr<KRStreamSource> source_;
  std::shared_ptr<KRStreamSource> sink_;
  kavren::core::Ref<kavren::dispatch::Queue> q_;
};
