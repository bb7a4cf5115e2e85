// Regions under names of their own: every host that asks gets a new object, never one another
// host made or left behind.
#include "frame_region.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// `prefix`, a dash and 16 lower-case hexadecimal digits.
bool fresh_name(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 17 && name.compare(0, prefix.size() + 1, prefix + "-") == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size() + 1) == std::string::npos;
}

TEST(FreshRegion, EachHasANameOfItsOwnWithRandomDigits) {
  std::string error;
  auto first = kavren::host::FrameRegion::create_fresh("/kavren-test-fresh", 24, error);
  ASSERT_TRUE(first) << error;
  const kavren::test::ShmCleanup first_cleanup(first->name());
  auto second = kavren::host::FrameRegion::create_fresh("/kavren-test-fresh", 24, error);
  ASSERT_TRUE(second) << error;
  const kavren::test::ShmCleanup second_cleanup(second->name());
  EXPECT_TRUE(fresh_name(first->name(), "/kavren-test-fresh")) << first->name();
  EXPECT_NE(first->name(), second->name());
  EXPECT_EQ(first->region().header.fps, 24);
  EXPECT_EQ(first->region().header.magic, kavren::shm::kMagic);
  first->publish(std::vector<uint8_t>(16, 1).data(), 2, 2, 8);
  EXPECT_EQ(second->region().header.seq, 0u);  // two objects, not one
  EXPECT_TRUE(first->remove());
  EXPECT_TRUE(second->remove());
}

TEST(FreshRegion, AnUnusablePrefixIsRefusedWithTheReason) {
  std::string error;
  EXPECT_FALSE(kavren::host::FrameRegion::create_fresh("/no/such/folder", 30, error));
  EXPECT_EQ(error.rfind("shm_open(/no/such/folder-", 0), 0u) << error;
}

}  // namespace
