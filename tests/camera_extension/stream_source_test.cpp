// The stream sources: creation, the effective index, properties read and written, authorisation
// of the feeding client, start and stop.
#include "extension_fixture.h"
#include "kavren/cmio/stream_format.h"
#include "kavren_ids.h"
#include "kr_sizes.h"

namespace {

using StreamSource = ExtensionFixture;

// Asks for the active format index alone, through the same property read an application uses. A
// source with no number under that key gives -100, which no test expects, so a missing answer
// fails as a plain mismatch.
int64_t reported_index(KRStreamSource* s) {
  auto p = s->stream_properties({cmio::kPropertyStreamActiveFormatIndex}, nullptr);
  const auto* n = kc::cast<kc::Number>(p->value(cmio::kPropertyStreamActiveFormatIndex));
  return n != nullptr ? n->int64_value() : -100;
}

// Builds the sources directly, without the fixture's device, so what is checked comes from the
// constructor alone. The default index depends on the list: 1 with six formats, but 0 with a
// single one, where index 1 would be past the end.
TEST(StreamSourceCreation, DefaultsFollowTheLengthOfTheFormatList) {
  auto six = kr_make_formats();
  ASSERT_EQ(six->size(), 6u);
  for (size_t i = 0; i < six->size(); ++i) {
    // Pins the order of the list as well as its contents. Other tests name formats by bare index,
    // such as 3 for 3840 x 2160 or 5 for 1080 x 1920, so reordering the sizes breaks them too.
    const auto d = kc::cast<cmio::StreamFormat>(six->at(i))->format_description()->dimensions();
    EXPECT_EQ(d.width, kSizes[i].w);
    EXPECT_EQ(d.height, kSizes[i].h);
    const auto* f = kc::cast<cmio::StreamFormat>(six->at(i));
    EXPECT_EQ(f->format_description()->pixel_format(), 0x42475241u);
    // Durations run opposite to rates: the longest, 1/15 s, is the slowest rate of 15 fps, and the
    // shortest, 1/60 s, is 60 fps.
    EXPECT_EQ(km::seconds(f->max_frame_duration()), 1.0 / 15);
    EXPECT_EQ(km::seconds(f->min_frame_duration()), 1.0 / 60);
  }
  KRStreamSource over_six({}, false, six);
  EXPECT_EQ(over_six.activeIndex(), 1);
  auto one = kc::Array::make();
  one->append(six->at(0));
  KRStreamSource over_one({}, true, one);
  EXPECT_EQ(over_one.activeIndex(), 0);
  EXPECT_EQ(over_six.frameDuration().value, 1);
  EXPECT_EQ(over_six.frameDuration().timescale, 30);
  EXPECT_FALSE(over_six.userSet());
  EXPECT_FALSE(over_six.sinkClient());
}

TEST_F(StreamSource, EffectiveIndexFollowsThePictureUnlessAPickOfTheSameOrientationHolds) {
  KRStreamSource* source = dev->source();
  EXPECT_EQ(reported_index(source), 1);  // no picture, no pick
  // Index 3 differs from the effective index 1, which is what makes this write count as a pick.
  set_index(source, 3);
  EXPECT_TRUE(source->userSet());
  EXPECT_EQ(lines().back(), "source format -> 3 (picked by the app)");
  EXPECT_EQ(reported_index(source), 3);  // a pick with no picture ever stored

  const struct {
    int32_t w, h;
    int64_t expected;
  } pictures[] = {{1920, 1080, 3}, {1080, 1920, 5}, {720, 1280, 4}, {1280, 720, 3}};
  // The rows share one source and depend on their order. Pick 3 is landscape, so it holds for 1920
  // x 1080; the two portrait pictures get their own formats, 5 and 4. The last row gives 3 again,
  // not the 0 that 1280 x 720 has by itself: a portrait picture suspends the pick without erasing
  // it.
  for (const auto& p : pictures) {
    auto image = picture(p.w, p.h);
    dev->storeLatest(image.get());
    EXPECT_EQ(source->effectiveIndex(), p.expected) << p.w << "x" << p.h;
  }
  // The sink always reports its own index.
  set_index(dev->sink(), 4);
  // The latest picture is 1280 x 720, format 0, yet the sink answers 4: neither pictures nor picks
  // alter what it reports.
  EXPECT_EQ(reported_index(dev->sink()), 4);
  EXPECT_FALSE(dev->sink()->userSet());
  EXPECT_EQ(lines().back(), "sink format -> 4");

  // Stopping the source stream ends the pick; the index stays.
  EXPECT_TRUE(source->stop_stream(nullptr));
  // The stop ends the pick even though this stream was never started. From here the stored index,
  // 3, and the reported one, 0, differ.
  EXPECT_FALSE(source->userSet());
  EXPECT_EQ(source->activeIndex(), 3);
  EXPECT_EQ(reported_index(source), 0);  // follows the 1280 x 720 picture again
}

TEST_F(StreamSource, PickingTheEffectiveIndexIsNoPickAndOutOfRangeIndexesAreIgnored) {
  KRStreamSource* source = dev->source();
  set_index(source, 1);
  EXPECT_FALSE(source->userSet());
  EXPECT_EQ(source->activeIndex(), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"source format -> 1"});
  forget();
  // Six formats make 0 to 5 the valid range, so 6 is the first index past the end and -1 the first
  // below it. The earlier log line was forgotten first, so an empty log shows that ignored writes
  // print nothing.
  for (int64_t bad : {6, -1, 100}) set_index(source, bad);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(source->activeIndex(), 1);
  EXPECT_FALSE(source->userSet());
}

TEST_F(StreamSource, ReadsAnswerOnlyTheKeysAskedAndSinkKeysOnlyOnTheSink) {
  const cmio::PropertySet all{cmio::kPropertyStreamActiveFormatIndex,
                              cmio::kPropertyStreamFrameDuration,
                              cmio::kPropertyStreamSinkBufferQueueSize,
                              cmio::kPropertyStreamSinkBuffersRequiredForStartup,
                              cmio::kPropertyStreamSinkBufferUnderrunCount,
                              cmio::kPropertyStreamSinkEndOfData};
  auto source = dev->source()->stream_properties(all, nullptr);
  // Two of the six keys come back: the sink's keys are left out of the answer altogether, not
  // returned with empty values.
  EXPECT_EQ(source->states()->size(), 2u);
  const km::Time d = km::time_from_dictionary(source->value(cmio::kPropertyStreamFrameDuration));
  EXPECT_EQ(d.value, 1);
  EXPECT_EQ(d.timescale, 30);
  EXPECT_TRUE(km::is_valid(d));

  auto sink = dev->sink()->stream_properties(all, nullptr);
  const struct {
    const char* key;
    int64_t value;
  } expected[] = {{cmio::kPropertyStreamSinkBufferQueueSize, 2},
                  {cmio::kPropertyStreamSinkBuffersRequiredForStartup, 1},
                  {cmio::kPropertyStreamSinkBufferUnderrunCount, 0},
                  {cmio::kPropertyStreamSinkEndOfData, 0},
                  {cmio::kPropertyStreamActiveFormatIndex, 1}};
  // The frame duration is not in this table because it is read as a time dictionary, not as a
  // number.
  for (const auto& e : expected) {
    const auto* n = kc::cast<kc::Number>(sink->value(e.key));
    ASSERT_NE(n, nullptr) << e.key;
    EXPECT_EQ(n->int64_value(), e.value) << e.key;
  }
  EXPECT_EQ(dev->sink()->stream_properties({cmio::kPropertyStreamSinkEndOfData}, nullptr)->states()->size(), 1u);
  EXPECT_EQ(dev->sink()->available_properties(), all);
  EXPECT_EQ(dev->source()->available_properties(),
            (cmio::PropertySet{cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration}));
}

TEST_F(StreamSource, FrameDurationsAboveOneMillisecondAreKept) {
  KRStreamSource* source = dev->source();
  // 5/10000 s is 0.5 ms and 1/1000 s is exactly 1 ms, so the limit itself is already too short.
  const km::Time ignored[] = {km::make_time(5, 10000), km::make_time(1, 1000), km::kTimeInvalid, km::make_time(-1, 30)};
  for (const km::Time& t : ignored) set_duration(source, t);
  EXPECT_EQ(source->frameDuration().timescale, 30);
  set_duration(source, km::make_time(1, 24));
  EXPECT_EQ(source->frameDuration().timescale, 24);
  // The formats end at 1/15 s, but 2 s is stored. The source clock tests show the effect of such
  // values: with 1 s stored, the timer runs at 30 fps while the frames still carry 1 s.
  set_duration(source, km::make_time(2, 1));  // beyond the formats' range, kept all the same
  EXPECT_EQ(source->frameDuration().value, 2);
  // Lets work queued on the device queue finish first, since a restart would log its line from
  // there. On a running source the same change logs a new "source stream started" line.
  settle();
  EXPECT_TRUE(lines().empty());  // not running: no restart
}

TEST_F(StreamSource, OnlyTheCameraToolMayFeedTheSinkAndTheSourceServesEveryone) {
  auto tool = cmio::Client::make(kavren::kCamToolSigningId, 10);
  auto other = cmio::Client::make("org.example.injector", 11);
  EXPECT_TRUE(dev->source()->authorized_to_start_stream(other.get()));
  // The source accepts the client without recording it; only the sink keeps track of who feeds it.
  EXPECT_FALSE(dev->source()->sinkClient());
  EXPECT_TRUE(lines().empty());

  EXPECT_FALSE(dev->sink()->authorized_to_start_stream(other.get()));
  EXPECT_FALSE(dev->sink()->sinkClient());
  EXPECT_EQ(lines(), std::vector<std::string>{"error: sink stream refused client org.example.injector: only " +
                                              std::string(kavren::kCamToolSigningId) + " may feed the camera"});
  // Authorisation alone records the client, before any stream starts. Consumption relies on this,
  // because a sink started without an authorised client runs no loop.
  EXPECT_TRUE(dev->sink()->authorized_to_start_stream(tool.get()));
  EXPECT_EQ(dev->sink()->sinkClient().get(), tool.get());
  auto second = cmio::Client::make(kavren::kCamToolSigningId, 12);
  EXPECT_TRUE(dev->sink()->authorized_to_start_stream(second.get()));  // replaces the first
  EXPECT_EQ(dev->sink()->sinkClient().get(), second.get());

  // Through the service: a start by another program is refused with its status.
  cmio::testing::ScopedClient injector("org.example.injector");
  EXPECT_EQ(cmio::DeviceStartStream(dev->device()->object_id(), dev->sink()->stream()->object_id()),
            cmio::kStatusNotPermitted);
  // The refused start leaves the recorded client as it was, so another program's attempt does not
  // displace the current feeder.
  EXPECT_EQ(dev->sink()->sinkClient().get(), second.get());
}

}  // namespace
