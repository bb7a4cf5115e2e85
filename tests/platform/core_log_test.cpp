// The formatter (%@, visibility markers, C conversions) and the log stand-ins with a test sink.
#include <gtest/gtest.h>

#include <vector>

#include "kavren/core/collections.h"
#include "kavren/core/format.h"
#include "kavren/core/log.h"
#include "kavren/core/number.h"
#include "kavren/core/string.h"

namespace kc = kavren::core;
namespace klog = kavren::log;

// Compares formatter output with literal strings, then checks logging by recording what reaches a
// sink. The log calls take the same format syntax that the first tests pin down. The fixture's
// sink appends each record to a vector, so a test logs first and then reads the records back in
// call order. A sink receives records only while its scoped object lives, which the last test
// shows by logging once inside the scope and once after it.
TEST(Format, ConversionsMarkersAndObjects) {
  kc::Ref<kc::String> err = kc::String::make("The operation couldn't be completed.");
  kc::Ref<kc::Number> n = kc::Number::make(42);
  EXPECT_EQ(kc::format("%{public}s format -> %ld%{public}s", "source", 3L, " (picked by the app)"),
            "source format -> 3 (picked by the app)");
  EXPECT_EQ(kc::format("add device failed: %{public}@", err.get()),
            "add device failed: The operation couldn't be completed.");
  // An object prints as its description, and a null object as (null), so a caller may pass a
  // pointer it has not checked.
  EXPECT_EQ(kc::format("%@ and %@", n.get(), nullptr), "42 and (null)");
  // The marker is dropped and the value still prints: a private 7 comes out as 7, not masked.
  EXPECT_EQ(kc::format("%{private}d|%5s|%-3d|%03u", 7, "ab", 4, 9u), "7|   ab|4  |009");
  EXPECT_EQ(kc::format("source stream started (%.1f fps)", 1.0 / (1.0 / 24)), "source stream started (24.0 fps)");
  EXPECT_EQ(kc::format("picture is now %dx%d -> format %ld%s", 1080, 1920, 5L, ""),
            "picture is now 1080x1920 -> format 5");
  // The length modifier decides how much of the argument counts: %hhd keeps the low eight bits of
  // 300, and 300 - 256 = 44. The largest unsigned 64-bit value would print as -1 if it went
  // through a signed type.
  EXPECT_EQ(kc::format("%zu %lld %hhd %llu %x %c %%", size_t{3}, -5LL, 300, 18446744073709551615ULL, 255u, 'k'),
            "3 -5 44 18446744073709551615 ff k %");
  EXPECT_EQ(kc::format("%*d|%.*s", 4, 1, 2, "xyz"), "   1|xy");
  // A negative star width means left-justify, so -4 gives 1 and three spaces. A negative precision
  // counts as not given: xyz stays whole and 0.5 gets the default six decimals.
  EXPECT_EQ(kc::format("%*d|%.*s|%.*f", -4, 1, -1, "xyz", -1, 0.5), "1   |xyz|0.500000");  // as printf
  EXPECT_EQ(kc::format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(kc::format("100%n done %"), "100%n done %");  // never writes through %n
  // A marker without its closing brace is copied through as text, and the argument stays unused.
  EXPECT_EQ(kc::format("%{public", 1), "%{public");
  std::string long_text(1000, 'y');
  EXPECT_EQ(kc::format("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(Format, CreateStringWithFormat) {
  kc::Ref<kc::String> s = kc::format_string("Data Source Item %d", 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->utf8(), "Data Source Item 3");
  EXPECT_EQ(kc::retain_count(s.get()), 1);
  kc::Ref<kc::Dictionary> d = kc::Dictionary::make();
  d->set("a", kc::Number::make(1).get());
  EXPECT_EQ(kc::format_string("%@", d.get())->utf8(), "{a = 1;}");
}

class LogSinkTest : public ::testing::Test {
 protected:
  std::vector<klog::Record> records_;
  // Declared after records_ because members are destroyed in reverse order: the sink is detached
  // before the vector its callback writes to goes away.
  klog::ScopedSink sink_{[this](const klog::Record& r) { records_.push_back(r); }};
};

TEST_F(LogSinkTest, UnifiedLogSystemLogAndShowReachTheSink) {
  klog::Logger g_log("com.kavren.client.camera", "camera");
  g_log.log_default("KAVREN Camera extension starting");
  g_log.log_error("add sink stream failed: %{public}@", kc::String::constant("no room"));
  klog::system_log(klog::kPriorityNotice,
                   "The identify property has been set on the Box implemented by the NullAudio driver.");
  klog::show(kc::Number::make(8).get());
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_EQ(records_[0].level, klog::Level::kDefault);
  EXPECT_EQ(records_[0].subsystem, "com.kavren.client.camera");
  EXPECT_EQ(records_[0].category, "camera");
  EXPECT_EQ(records_[0].message, "KAVREN Camera extension starting");
  EXPECT_EQ(records_[1].level, klog::Level::kError);
  EXPECT_EQ(records_[1].message, "add sink stream failed: no room");
  EXPECT_EQ(records_[2].level, klog::Level::kSystem);
  EXPECT_EQ(records_[2].priority, 5);
  EXPECT_EQ(records_[2].message,
            "The identify property has been set on the Box implemented by the NullAudio driver.");
  EXPECT_EQ(records_[3].level, klog::Level::kDiagnostic);
  EXPECT_EQ(records_[3].message, "8");
}

TEST(LogSink, DetachedSinkReceivesNothing) {
  int seen = 0;
  {
    klog::ScopedSink sink([&](const klog::Record&) { ++seen; });
    klog::Logger("com.kavren.test", "t").log_default("one");
  }
  klog::Logger("com.kavren.test", "t").log_default("two");
  EXPECT_EQ(seen, 1);
}
