// Time values and their dictionary form.
#include <gtest/gtest.h>

#include <cmath>

#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren/core/test_clock.h"
#include "kavren/media/time.h"

namespace kc = kavren::core;
namespace km = kavren::media;

// Checks that a time survives the trip through a dictionary, that damaged dictionaries read as
// invalid, and that host time follows the test clock. The round trip compares field by field,
// since the invalid time has to come back unchanged too. Bad input shows in the value itself: an
// invalid time, whose length in seconds is NaN.
TEST(MediaTime, DictionaryRoundTripKeepsEveryField) {
  const km::Time cases[] = {
      km::make_time(1, 30), km::make_time(1, 24), km::make_time(1000, 29970), km::kTimeInvalid,
      {INT64_MIN, INT32_MAX, km::kTimeFlagValid | 0x10, -3},
  };
  for (const km::Time& t : cases) {
    kc::Ref<kc::Dictionary> d = km::time_to_dictionary(t);
    ASSERT_TRUE(d);
    const km::Time back = km::time_from_dictionary(d.get());
    EXPECT_EQ(back.value, t.value);
    EXPECT_EQ(back.timescale, t.timescale);
    EXPECT_EQ(back.flags, t.flags);
    EXPECT_EQ(back.epoch, t.epoch);
  }
}

TEST(MediaTime, MissingOrMalformedDictionaryGivesInvalidTime) {
  EXPECT_FALSE(km::is_valid(km::time_from_dictionary(nullptr)));
  EXPECT_FALSE(km::is_valid(km::time_from_dictionary(kc::Number::make(1).get())));
  // All four entries are required. Each is removed in turn from a valid 1/30, then put back as
  // text.
  for (const char* dropped : {km::kTimeValueKey, km::kTimeTimescaleKey, km::kTimeFlagsKey, km::kTimeEpochKey}) {
    kc::Ref<kc::Dictionary> d = km::time_to_dictionary(km::make_time(1, 30));
    d->set(dropped, nullptr);
    EXPECT_FALSE(km::is_valid(km::time_from_dictionary(d.get()))) << dropped;
    d->set(dropped, kc::String::make("1").get());  // present but not a number
    EXPECT_FALSE(km::is_valid(km::time_from_dictionary(d.get()))) << dropped;
  }
}

TEST(MediaTime, SecondsOfValidAndInvalidTimes) {
  EXPECT_DOUBLE_EQ(km::seconds(km::make_time(1, 24)), 1.0 / 24);
  // A zero timescale is refused when the time is made, so the dictionary is the way such a value
  // can arrive.
  EXPECT_FALSE(km::is_valid(km::make_time(1, 0)));
  EXPECT_TRUE(std::isnan(km::seconds(km::kTimeInvalid)));
  // A dictionary may claim validity with a zero timescale: no division by zero, no length.
  EXPECT_TRUE(std::isnan(km::seconds({1, 0, km::kTimeFlagValid, 0})));
  // NaN compares false with any number, so a caller that tests for a minimum length takes this
  // time as too short.
  EXPECT_FALSE(km::seconds({1, 0, km::kTimeFlagValid, 0}) > 0.001);
}

TEST(MediaTime, HostTimeIsTheHostClockInNanoseconds) {
  kc::TestClock clock;
  // The two readings below must agree exactly, which a running clock would not ensure.
  clock.advance(42);
  const km::Time now = km::host_time_now();
  EXPECT_EQ(now.value, static_cast<int64_t>(clock.now_ns()));
  EXPECT_EQ(now.timescale, 1'000'000'000);
  EXPECT_TRUE(km::is_valid(now));
}
