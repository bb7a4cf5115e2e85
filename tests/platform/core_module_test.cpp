// Values cross the boundary between separately built modules of one process: made by one,
// recognised, read and released by the other; both see one clock and one log sink.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "kavren/core/clock.h"
#include "kavren/core/collections.h"
#include "kavren/core/log.h"
#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren/core/test_clock.h"

namespace kc = kavren::core;

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KAVREN_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <class F>
  F* symbol(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(ModuleTest, ValuesMadeInOneModuleAreReadAndReleasedByTheOther) {
  auto make = symbol<kc::Object*(const char*)>("module_make_value");
  auto take = symbol<int32_t(kc::Object*)>("module_take_number");
  ASSERT_NE(make, nullptr);
  ASSERT_NE(take, nullptr);

  kc::Ref<kc::Object> value = kc::Ref<kc::Object>::adopt(make("KAVREN Box"));
  const kc::Dictionary* d = kc::cast<kc::Dictionary>(value.get());
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->get_as<kc::Boolean>("box acquired"), nullptr);
  EXPECT_EQ(d->get_as<kc::Boolean>("box acquired"), kc::Boolean::get(true));
  EXPECT_EQ(d->get_as<kc::String>("name")->utf8(), "KAVREN Box");
  EXPECT_EQ(kc::retain_count(value.get()), 1);
  value = nullptr;  // released here, destroyed by the module's own destroy function

  kc::Ref<kc::Number> n = kc::Number::make(7);
  EXPECT_EQ(take(kc::Ref<kc::Number>(n).detach()), 7);  // the module releases its reference
  EXPECT_EQ(kc::retain_count(n.get()), 1);
}

TEST_F(ModuleTest, ModuleSeesTheHostsTestClockAndLogSink) {
  auto host_time = symbol<uint64_t()>("module_host_time_ns");
  auto log = symbol<void(const char*)>("module_log");
  ASSERT_NE(host_time, nullptr);
  ASSERT_NE(log, nullptr);
  kc::TestClock clock;
  clock.advance(123);
  EXPECT_EQ(host_time(), clock.now_ns());

  std::vector<std::string> messages;
  kavren::log::ScopedSink sink([&](const kavren::log::Record& r) { messages.push_back(r.message); });
  log("hello from the module");
  EXPECT_EQ(messages, std::vector<std::string>{"hello from the module"});
}
