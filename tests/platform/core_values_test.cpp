// Counted references and the values: strings, numbers, booleans, UUIDs, URLs, dictionaries, arrays.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <limits>

#include "kavren/core/bundle.h"
#include "kavren/core/collections.h"
#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren/core/url.h"
#include "kavren/core/uuid.h"

namespace kc = kavren::core;
using kc::Ref;

// Pins down reference counting and the value types through what a caller can observe: retain
// counts, comparisons, text forms and null for refused input. Factories return an owning
// reference, while constants and booleans are shared objects used as plain pointers. Collections
// take plain pointers and hold a reference of their own, so a temporary passed to them lives on
// inside. The bundle tests at the end build a small directory tree on disk, register its root
// under an identifier and look files up through it.
TEST(Ref, CountsFollowCopiesMovesAndDetach) {
  Ref<kc::String> a = kc::String::make("x");
  ASSERT_TRUE(a);
  EXPECT_EQ(kc::retain_count(a.get()), 1);
  {
    Ref<kc::String> b = a;
    EXPECT_EQ(kc::retain_count(a.get()), 2);
    // A move hands the reference over without touching the count: a and c are the two holders, and
    // b is empty.
    Ref<kc::String> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(kc::retain_count(a.get()), 2);
  }
  EXPECT_EQ(kc::retain_count(a.get()), 1);
  Ref<kc::String> extra = Ref<kc::String>::retain(a.get());
  EXPECT_EQ(kc::retain_count(a.get()), 2);
  kc::String* raw = extra.detach();
  EXPECT_EQ(kc::retain_count(a.get()), 2);  // the detached reference is the caller's now
  // adopt takes over the reference that detach gave up and adds none. With retain here the count
  // would rise to 3 and still be 2 after back is cleared. The holder is of the base type, so the
  // release works without knowing the concrete one.
  Ref<kc::Object> back = Ref<kc::Object>::adopt(raw);
  back = nullptr;
  EXPECT_EQ(kc::retain_count(a.get()), 1);
}

TEST(Ref, ElementsOfCollectionsHoldOneReferenceEach) {
  Ref<kc::Number> n = kc::Number::make(7);
  Ref<kc::Dictionary> d = kc::Dictionary::make();
  Ref<kc::Array> arr = kc::Array::make();
  d->set("n", n.get());
  arr->append(n.get());
  // One reference each for the local, the dictionary and the array.
  EXPECT_EQ(kc::retain_count(n.get()), 3);
  // Setting null drops the entry together with its reference.
  d->set("n", nullptr);
  arr = nullptr;
  EXPECT_EQ(kc::retain_count(n.get()), 1);
}

// make returns null for bytes that are not UTF-8. The refused cases are a byte that never occurs
// in it, an overlong form, a surrogate and a character cut off before its last byte. Empty text is
// valid, so null never stands for an empty string here.
TEST(String, RejectsInvalidUtf8AndKeepsValidText) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"KAVREN 麦克风", true}, {"", true}, {"\xF0\x9F\x8E\xA5", true}, {"\xFF", false},
      {"\xC0\x80", false},     {"\xED\xA0\x80", false},                {"abc\xE6\xBA", false},
  };
  for (const auto& c : cases) {
    Ref<kc::String> s = kc::String::make(c.bytes);
    EXPECT_EQ(bool(s), c.valid) << c.bytes;
    if (s) {
      EXPECT_EQ(s->utf8(), c.bytes);
    }
  }
}

TEST(String, ConstantsAreSharedAndIgnoreRetainRelease) {
  const kc::String* a = kc::String::constant("KAVREN");
  EXPECT_EQ(a, kc::String::constant("KAVREN"));
  // Two releases against one retain would destroy an ordinary object whose count is 1. A constant
  // must stay readable, since every later lookup of the same text returns this pointer.
  kc::release(a);
  kc::release(a);
  kc::retain(a);
  EXPECT_EQ(a->utf8(), "KAVREN");
  EXPECT_EQ(kc::compare(a, kc::String::make("KAVREN").get()), 0);
  // Only the sign of the result is checked. A prefix sorts before the longer text, and N sorts
  // after M.
  EXPECT_LT(kc::compare(a, kc::String::make("KAVRENa").get()), 0);
  EXPECT_GT(kc::compare(a, kc::String::make("KAVREM").get()), 0);
  EXPECT_TRUE(kc::equal(a, kc::String::make("KAVREN").get()));
}

// Values outside the range clamp instead of wrapping: 2 to the 40th reads as the largest 32-bit
// value, where keeping the low 32 bits would give 0. Fractions are cut toward zero, so -2.5 gives
// -2, and NaN reads as 0.
TEST(Number, ReadsBackAsSigned32Bit) {
  struct Case {
    Ref<kc::Number> n;
    int32_t expected;
  } cases[] = {
      {kc::Number::make(0), 0},
      {kc::Number::make(-7), -7},
      {kc::Number::make(0x42475241), 0x42475241},
      {kc::Number::make(int64_t{1} << 40), std::numeric_limits<int32_t>::max()},
      {kc::Number::make(-(int64_t{1} << 40)), std::numeric_limits<int32_t>::min()},
      {kc::Number::make_double(48000.9), 48000},
      {kc::Number::make_double(-2.5), -2},
      {kc::Number::make_double(1e300), std::numeric_limits<int32_t>::max()},
      {kc::Number::make_double(std::nan("")), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.n->int32_value(), c.expected) << kc::description(c.n.get());
}

TEST(Boolean, TwoSharedConstants) {
  EXPECT_EQ(kc::Boolean::get(true), kc::Boolean::get(true));
  EXPECT_TRUE(kc::Boolean::get(true)->value());
  EXPECT_FALSE(kc::Boolean::get(false)->value());
  EXPECT_FALSE(kc::equal(kc::Boolean::get(true), kc::Boolean::get(false)));
  EXPECT_FALSE(kc::equal(kc::Boolean::get(true), kc::Number::make(1).get()));  // types differ
}

TEST(Uuid, FromBytesTextAndConstantCompareByValue) {
  const kc::UuidBytes bytes = {0x5F, 0x3C, 0x2E, 0x61, 0x8A, 0x9B, 0x4C, 0x7D,
                               0x9E, 0x10, 0x4B, 0x41, 0x56, 0x52, 0x45, 0x4E};
  Ref<kc::Uuid> made = kc::Uuid::make(bytes);
  // Lower-case digits are accepted, but text() writes upper case, so parsing and printing need not
  // give back the same string.
  Ref<kc::Uuid> parsed = kc::Uuid::parse("5f3c2e61-8a9b-4c7d-9e10-4b415652454e");
  const kc::Uuid* constant = kc::Uuid::constant(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(constant, kc::Uuid::constant(bytes));
  EXPECT_TRUE(kc::equal(made.get(), parsed.get()));
  EXPECT_TRUE(kc::equal(made.get(), constant));
  EXPECT_EQ(made->text(), "5F3C2E61-8A9B-4C7D-9E10-4B415652454E");
  kc::UuidBytes other = bytes;
  // Flips the lowest bit of the last byte, 0x4E to 0x4F, so a comparison that stopped early would
  // still report equal.
  other[15] ^= 1;
  EXPECT_FALSE(kc::equal(made.get(), kc::Uuid::make(other).get()));
  // In order: empty, one digit short, one digit too many, a wrong separator, and a letter that is
  // not a hex digit.
  for (const char* bad : {"", "5F3C2E61-8A9B-4C7D-9E10-4B415652454", "5F3C2E61-8A9B-4C7D-9E10-4B415652454EE",
                          "5F3C2E61+8A9B-4C7D-9E10-4B415652454E", "5F3C2E61-8A9B-4C7D-9E10-4B41565245XE"}) {
    EXPECT_FALSE(kc::Uuid::parse(bad)) << bad;
  }
}

TEST(Dictionary, KeepsInsertionOrderAndReplacesInPlace) {
  Ref<kc::Dictionary> d = kc::Dictionary::make();
  d->set("ok", kc::Boolean::get(true));
  d->set("cams", kc::Array::make().get());
  d->set("auth", kc::String::make("authorized").get());
  // The second value for this key takes the place of the first at index 0, so the size stays 3 and
  // the description still starts with ok.
  d->set("ok", kc::Boolean::get(false));
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ(d->key_at(0), "ok");
  EXPECT_EQ(d->key_at(2), "auth");
  EXPECT_FALSE(d->get_as<kc::Boolean>("ok")->value());
  EXPECT_EQ(d->get_as<kc::Number>("auth"), nullptr);  // wrong type reads as none
  EXPECT_EQ(d->get("missing"), nullptr);
  EXPECT_EQ(kc::description(d.get()), "{ok = false; cams = (); auth = authorized;}");
}

TEST(Equal, ComparesCollectionsByContent) {
  // Each call builds new objects, so two results can be equal only by content, through the
  // dictionary, the array and the number inside it.
  auto make = [](int v) {
    Ref<kc::Dictionary> d = kc::Dictionary::make();
    Ref<kc::Array> a = kc::Array::make();
    a->append(kc::Number::make(v).get());
    d->set("list", a.get());
    return d;
  };
  EXPECT_TRUE(kc::equal(make(1).get(), make(1).get()));
  EXPECT_FALSE(kc::equal(make(1).get(), make(2).get()));
  // An integer and a double of the same value are equal, although a boolean and a number are not.
  EXPECT_TRUE(kc::equal(kc::Number::make(3).get(), kc::Number::make_double(3.0).get()));
  EXPECT_TRUE(kc::equal(nullptr, nullptr));
  EXPECT_FALSE(kc::equal(kc::Number::make(3).get(), nullptr));
}

TEST(Url, OnlyAbsolutePaths) {
  EXPECT_FALSE(kc::Url::make_file(""));
  EXPECT_FALSE(kc::Url::make_file("relative/x"));
  EXPECT_EQ(kc::Url::make_file("/a/b.icns")->text(), "file:///a/b.icns");
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavren_bundle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root_ + "/Contents/Resources && touch " + root_ +
                      "/Contents/Resources/DeviceIcon.icns")
                         .c_str()),
              0);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0); }
  std::string root_;
};

TEST_F(BundleTest, FindsRegisteredBundleAndItsResources) {
  ASSERT_EQ(kc::register_bundle("com.kavren.test.audio", root_), kc::kStatusOk);
  const kc::Bundle* bundle = kc::find_bundle("com.kavren.test.audio");
  ASSERT_NE(bundle, nullptr);
  Ref<kc::Url> url = kc::copy_resource_url(bundle, "DeviceIcon.icns");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), root_ + "/Contents/Resources/DeviceIcon.icns");
  EXPECT_EQ(kc::retain_count(url.get()), 1);  // the caller owns the one reference
  // The fourth name leads back to the very file found above and is still refused, so existing on
  // disk is not enough: a name may not step out through its parent.
  for (const char* absent : {"Missing.icns", "", "..", "../Resources/DeviceIcon.icns", "."}) {
    EXPECT_FALSE(kc::copy_resource_url(bundle, absent)) << absent;
  }
  EXPECT_EQ(kc::find_bundle("com.kavren.test.unknown"), nullptr);
  EXPECT_FALSE(kc::copy_resource_url(nullptr, "DeviceIcon.icns"));
  EXPECT_EQ(kc::register_bundle("com.kavren.test.audio", "relative"), kc::kStatusInvalidArgument);
  EXPECT_EQ(kc::register_bundle("", root_), kc::kStatusInvalidArgument);
}
