// Strings handed to the caller and stored from the platform: cut to fit, never overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kavren_ids.h"
#include "sx_test_util.h"

namespace ks = kavren::sysext;
namespace sc = kavren::sysext::scripted;
using kavren::test::read_props;
using kavren::test::read_state;
using kavren::test::submit_one;

namespace {

// Leaves the state at 4 with error 7 and the given text, the starting point for the sx_state
// checks.
void fail_activation_with(const std::string& description) {
  auto request = submit_one([] { sx_activate(kavren::kCameraExtensionBundleId); });
  sc::fail(request.get(), ks::Error{7, description});
}

// Stores the given bundle version as the answer to a query, for sx_props to hand out.
void answer_query_with_version(const std::string& version) {
  auto request = submit_one([] { sx_query(kavren::kCameraExtensionBundleId); });
  sc::found_properties(request.get(), {ks::ExtensionProperties{version, "1", true, false, false}});
}

}  // namespace

TEST(SysextBuffers, SmallZeroAndNegativeSizes) {
  fail_activation_with("the extension failed validation");
  answer_query_with_version("20240131");

  struct Case {
    int32_t size;
    const char* expected;  // what the buffer holds afterwards
  };
  // The size counts the terminator: 4 leaves room for "the", and 1 for an empty string only. With
  // 0 or less the buffer must stay untouched.
  const Case cases[] = {{1, ""}, {0, "########"}, {-1, "########"}, {-100, "########"},
                        {4, "the"}, {9, "the exte"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[16];
    // Filled with marks and ended at index 8, so an untouched buffer reads as eight marks and a
    // byte written too far shows up as a missing one.
    std::memset(buf, '#', sizeof buf);
    buf[8] = '\0';
    int64_t err = 0;
    EXPECT_EQ(sx_state(&err, buf, c.size), 4);
    EXPECT_EQ(err, 7) << "the other outputs are stored whatever the size";
    EXPECT_STREQ(buf, c.expected);
    if (c.size > 0) {
      EXPECT_EQ(buf[c.size], '#') << "nothing written past size";
    }

    // The size is tested before the cast, since a negative one would turn into a huge length. Size
    // 4 gives "202", and size 9 just fits all eight characters.
    const std::string version_expected =
        c.size > 0 ? std::string("20240131").substr(0, size_t(c.size) - 1) : "########";
    std::memset(buf, '#', sizeof buf);
    buf[8] = '\0';
    int32_t enabled = 0;
    EXPECT_EQ(sx_props(&enabled, nullptr, buf, c.size), 1);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(std::string(buf), version_expected);
  }
}

// A size of 100 with no buffer must not lead to a write, and the return value must be the same as
// with outputs.
TEST(SysextBuffers, NullOutputsAreSkipped) {
  fail_activation_with("failed");
  EXPECT_EQ(sx_state(nullptr, nullptr, 100), 4);
  EXPECT_EQ(sx_props(nullptr, nullptr, nullptr, 100), read_props().code);
}

TEST(SysextBuffers, LongTextsAreCutWhenStored) {
  fail_activation_with(std::string(700, 'm'));
  EXPECT_EQ(read_state().msg, std::string(511, 'm'));

  answer_query_with_version(std::string(100, 'v'));
  EXPECT_EQ(read_props().ver, std::string(63, 'v'));

  // Exactly at the limits nothing is cut.
  fail_activation_with(std::string(511, 'x'));
  EXPECT_EQ(read_state().msg, std::string(511, 'x'));
  answer_query_with_version(std::string(63, 'w'));
  EXPECT_EQ(read_props().ver, std::string(63, 'w'));
}
