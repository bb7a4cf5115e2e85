// The extension side: consuming what a client queued on a sink stream, sending frames to the
// receivers of a source stream, notifications, and adding objects.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmio_fixture.h"
#include "kavren/core/format.h"
#include "kavren/core/number.h"

namespace {

// Holds what one completion delivered, copied out so the test can check it on its own thread. The
// test drops its references once a buffer is queued, so `sample` may only be compared, not
// dereferenced.
struct Taken {
  km::SampleBuffer* sample;  // identity only
  uint64_t sequence;
  bool has_more;
  bool with_error;
  std::thread::id thread;
};

// Issues one consume request and waits for its completion.
Taken consume_one(cmio::Stream* sink, cmio::Client* client) {
  std::mutex m;
  std::condition_variable cv;
  // Empty until the completion has run, which keeps "not answered yet" apart from an answer whose
  // sample is null.
  std::optional<Taken> taken;
  // The callback captures locals by reference. That holds only because this function does not
  // return before the callback has filled `taken`.
  sink->consume_sample_buffer(client, [&](km::SampleBuffer* s, uint64_t seq, uint32_t, bool more, cmio::Error* e) {
    std::lock_guard<std::mutex> lock(m);
    taken = Taken{s, seq, more, e != nullptr, std::this_thread::get_id()};
    // Notified with the mutex still held: the waiter cannot return and destroy `cv` while this
    // call is using it.
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  // The predicate covers a completion that ran before the wait began. There is no timeout, so a
  // request that is held back, as under paused consumption, would block here for good.
  cv.wait(lock, [&] { return taken.has_value(); });
  return *taken;
}

// `ref_con` must point to a live `std::atomic<int>`. It is atomic because the callback may run on
// another thread than the test's.
void count_alterations(cmio::ObjectID, void*, void* ref_con) { ++*static_cast<std::atomic<int>*>(ref_con); }

using CmioExtension = CmioFixture;

TEST_F(CmioExtension, ConsumeTakesTheClientsBuffersInOrderWithSequenceNumbersAndHasMore) {
  std::atomic<int> altered{0};
  kc::Ref<km::SimpleQueue> queue;
  ASSERT_EQ(cmio::StreamCopyBufferQueue(sink->object_id(), count_alterations, &altered, &queue), cmio::kStatusOk);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->capacity(), cmio::testing::kSinkBufferQueueCapacity);
  std::vector<km::SampleBuffer*> sent;
  for (int i = 0; i < 3; ++i) {
    auto s = sample(64, 32);
    // Keeps the raw address only; the queue holds the buffer once the local reference is gone.
    sent.push_back(s.get());
    ASSERT_EQ(queue->enqueue(s), cmio::kStatusOk);
  }
  cmio::Client* client = cmio::testing::default_client();
  for (int i = 0; i < 3; ++i) {
    const Taken t = consume_one(sink.get(), client);
    EXPECT_EQ(t.sample, sent[i]);
    EXPECT_EQ(t.sequence, uint64_t(i));
    // With three buffers queued, the first two answers leave something behind (2, then 1), and the
    // third leaves none and reports false.
    EXPECT_EQ(t.has_more, i < 2);
    EXPECT_FALSE(t.with_error);
    EXPECT_NE(t.thread, std::this_thread::get_id());  // answered on the service's queue
  }
  // An empty queue is a normal answer: a null sample with no error, so callers must test the
  // sample as well as the error.
  const Taken empty = consume_one(sink.get(), client);
  EXPECT_EQ(empty.sample, nullptr);
  EXPECT_FALSE(empty.has_more);
  EXPECT_FALSE(empty.with_error);
  // Three enqueues, three takes and one empty request add up to 3, so the callback does not run
  // for both sides of the queue.
  EXPECT_EQ(altered.load(), 3);
  // Three requests that got a buffer plus the one that found the queue empty: 4.
  EXPECT_EQ(cmio::testing::consume_requests(sink->object_id()), 4u);

  // A client without a buffer queue on the stream gets an error and nothing else.
  cmio::testing::ScopedClient stranger("org.example.other");
  EXPECT_TRUE(consume_one(sink.get(), stranger.client()).with_error);
}

TEST_F(CmioExtension, PausedConsumptionHoldsRequestsUntilResumed) {
  kc::Ref<km::SimpleQueue> queue;
  ASSERT_EQ(cmio::StreamCopyBufferQueue(sink->object_id(), nullptr, nullptr, &queue), cmio::kStatusOk);
  // Fills the queue exactly, so that the next enqueue meets the limit and any single take shows in
  // the count.
  for (int i = 0; i < cmio::testing::kSinkBufferQueueCapacity; ++i) {
    auto s = sample(8, 8);
    ASSERT_EQ(queue->enqueue(s), cmio::kStatusOk);
  }
  auto extra = sample(8, 8);
  // A full sink queue refuses the new buffer, where a source stream's queue gives up its oldest
  // instead.
  EXPECT_EQ(queue->enqueue(extra), km::kStatusQueueFull);

  cmio::testing::set_consumption_paused(true);
  std::atomic<int> answered{0};
  // Issued directly and not through `consume_one`, which would wait forever for a held request.
  sink->consume_sample_buffer(cmio::testing::default_client(),
                              [&](km::SampleBuffer*, uint64_t, uint32_t, bool, cmio::Error*) { ++answered; });
  // Without draining first, a count of 0 could merely mean that the service had not come to the
  // request yet.
  cmio::testing::drain();
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(queue->count(), cmio::testing::kSinkBufferQueueCapacity);
  cmio::testing::set_consumption_paused(false);
  cmio::testing::drain();
  // The held request itself is answered after resuming; it is not issued a second time.
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(queue->count(), cmio::testing::kSinkBufferQueueCapacity - 1);
}

TEST_F(CmioExtension, SentFramesReachObserversAndReceiversWhoseQueueDropsTheOldest) {
  std::atomic<int> altered{0};
  // Declared outside the inner scope so that the queue outlives its client and can still be
  // inspected afterwards.
  kc::Ref<km::SimpleQueue> queue;
  {
    cmio::testing::ScopedClient viewer("org.example.viewer");
    ASSERT_EQ(cmio::StreamCopyBufferQueue(source->object_id(), count_alterations, &altered, &queue), cmio::kStatusOk);
    std::vector<uint64_t> host_times;
    cmio::testing::StreamObserver observer;
    observer.sent = [&](km::SampleBuffer*, uint32_t d, uint64_t ns) {
      EXPECT_EQ(d, cmio::kDiscontinuityNone);
      host_times.push_back(ns);
    };
    cmio::testing::observe_stream(source.get(), observer);
    // Keeps a reference to each frame, so the address compared below cannot be reused by a later
    // one, even for frames the queue dropped.
    std::vector<kc::Ref<km::SampleBuffer>> frames;
    // Two more than the queue holds, so frames 0 and 1 have to make room and frame 2 becomes the
    // oldest.
    for (int i = 0; i < cmio::testing::kSourceBufferQueueCapacity + 2; ++i) {
      frames.push_back(sample(16, 16));
      source->send_sample_buffer(frames.back().get(), cmio::kDiscontinuityNone, 1000 + i);
    }
    EXPECT_EQ(host_times.size(), frames.size());
    EXPECT_EQ(host_times.back(), 1000u + frames.size() - 1);
    // One alteration per frame sent, including the sends that pushed an older frame out.
    EXPECT_EQ(altered.load(), int(frames.size()));
    EXPECT_EQ(queue->count(), cmio::testing::kSourceBufferQueueCapacity);
    EXPECT_EQ(queue->dequeue().get(), frames[2].get());  // the two oldest were dropped
    // Detaches the observer before `host_times`, which it captures by reference, goes out of
    // scope.
    cmio::testing::observe_stream(source.get(), {});
  }
  // The connection ended with the scope: its queue receives nothing more.
  auto late = sample(16, 16);
  source->send_sample_buffer(late.get(), cmio::kDiscontinuityNone, 1);
  // The dequeue above left one slot free, so a late frame that still arrived would raise the count
  // back to full capacity.
  EXPECT_EQ(queue->count(), cmio::testing::kSourceBufferQueueCapacity - 1);
}

TEST_F(CmioExtension, NotificationsReachTheStreamsObserver) {
  std::vector<cmio::ScheduledOutput> outputs;
  std::vector<std::string> changed;
  cmio::testing::StreamObserver observer;
  observer.scheduled_output = [&](const cmio::ScheduledOutput& o) { outputs.push_back(o); };
  observer.properties_changed = [&](const kc::Dictionary* states) { changed.push_back(states->key_at(0)); };
  cmio::testing::observe_stream(sink.get(), observer);
  // Nothing is drained before the checks, so they rely on the observer having run by the time the
  // notify calls return.
  sink->notify_scheduled_output_changed({7, 123456789});
  auto states = kc::Dictionary::make();
  states->set(cmio::kPropertyStreamActiveFormatIndex, cmio::PropertyState::make(kc::Number::make(5).get()).get());
  sink->notify_properties_changed(states.get());
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].sequence_number, 7u);
  EXPECT_EQ(outputs[0].host_time_ns, 123456789u);
  EXPECT_EQ(changed, std::vector<std::string>{cmio::kPropertyStreamActiveFormatIndex});
}

TEST_F(CmioExtension, AnObjectIsAddedOnceAndTheFailureIsAnError) {
  kc::Ref<cmio::Error> error;
  // SetUp already added this stream to the same device, which makes this the second attempt.
  EXPECT_FALSE(device->add_stream(sink.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), cmio::kStatusIllegalOperation);
  EXPECT_EQ(kc::format("%@", error.get()),
            kc::format("Error Domain=kavren.cmio Code=%d \"stream In was already added\"", cmio::kStatusIllegalOperation));
  auto other = cmio::Provider::make(provider_source, nullptr);
  // The device still belongs to the fixture's provider. A null error pointer is accepted when the
  // caller does not want the reason.
  EXPECT_FALSE(other->add_device(device.get(), nullptr));
  EXPECT_TRUE(other->devices().empty());
}

TEST(CmioProperties, MadeEmptyFilledByKeyAndRemovedByNone) {
  auto p = cmio::StreamProperties::make(nullptr);
  EXPECT_EQ(p->value(cmio::kPropertyStreamActiveFormatIndex), nullptr);
  p->set(cmio::kPropertyStreamActiveFormatIndex, kc::Number::make(3).get());
  auto* n = kc::cast<kc::Number>(p->value(cmio::kPropertyStreamActiveFormatIndex));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->int64_value(), 3);
  auto copy = cmio::StreamProperties::make(p->states());
  // Compares pointers: properties made from existing states share the value objects and do not
  // clone them.
  EXPECT_EQ(copy->value(cmio::kPropertyStreamActiveFormatIndex), n);
  p->set(cmio::kPropertyStreamActiveFormatIndex, nullptr);
  // Setting null removes the key itself and does not leave an entry with a null value behind.
  EXPECT_EQ(p->states()->size(), 0u);
}

}  // namespace
