// Reading property dictionaries: text as it is, numbers and object ids only when the whole value
// is one.
#include "kavren/pipewire/properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kavren::pipewire {
namespace {

// Runs each value through number(), which takes the full unsigned 64-bit range, and id(), which
// takes 32-bit values below SPA_ID_INVALID.
TEST(Properties, NumbersAndIdsAreTakenOnlyWhenTheWholeValueIsOne) {
  struct Case {
    const char* value;  // none: the key is absent
    std::optional<uint64_t> number;
    uint32_t id;
  };
  // The limits are tried on both sides: 4294967295 is a valid number but equals SPA_ID_INVALID,
  // 18446744073709551615 still fits 64 bits, and one more overflows and gives no number. Blanks,
  // signs and trailing letters are refused rather than skipped.
  const Case cases[] = {
      {"44", 44, 44},
      {"0", 0, 0},
      {"4294967294", 4294967294u, 4294967294u},
      {"4294967295", 4294967295u, SPA_ID_INVALID},  // SPA_ID_INVALID itself names no object
      {"18446744073709551615", UINT64_MAX, SPA_ID_INVALID},
      {"18446744073709551616", std::nullopt, SPA_ID_INVALID},
      {"", std::nullopt, SPA_ID_INVALID},
      {"44x", std::nullopt, SPA_ID_INVALID},
      {" 44", std::nullopt, SPA_ID_INVALID},
      {"+44", std::nullopt, SPA_ID_INVALID},
      {"-1", std::nullopt, SPA_ID_INVALID},
      {"adapter", std::nullopt, SPA_ID_INVALID},
      {nullptr, std::nullopt, SPA_ID_INVALID},
  };
  for (const Case& c : cases) {
    std::vector<spa_dict_item> items;
    if (c.value != nullptr) items.push_back(SPA_DICT_ITEM_INIT("object.serial", c.value));
    // The dictionary holds just a pointer and a count, so the vector must stay alive and unchanged
    // while it is read. For the absent key the count is 0.
    const spa_dict dict = SPA_DICT_INIT(items.data(), uint32_t(items.size()));
    const Properties props(&dict);
    const char* shown = c.value != nullptr ? c.value : "(absent)";
    EXPECT_EQ(props.number("object.serial"), c.number) << shown;
    EXPECT_EQ(props.id("object.serial"), c.id) << shown;
  }
}

TEST(Properties, TextIsReadAsItIsAndAMissingDictionaryIsEmpty) {
  const spa_dict_item items[] = {SPA_DICT_ITEM_INIT("media.class", "Video/Source"),
                                 SPA_DICT_ITEM_INIT("node.description", "")};
  const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
  const Properties props(&dict);
  EXPECT_EQ(props.text("media.class"), "Video/Source");
  // find() tells an empty value ("") from a missing key (null), while text() gives "" for both.
  // Code that cares about the difference has to use find().
  EXPECT_STREQ(props.find("node.description"), "");
  EXPECT_EQ(props.find("node.name"), nullptr);
  EXPECT_EQ(props.text("node.name"), "");
  EXPECT_EQ(props.all(), (std::map<std::string, std::string>{{"media.class", "Video/Source"}, {"node.description", ""}}));

  // A null dictionary behaves like one without entries, so callers need no check of their own.
  const Properties none(nullptr);
  EXPECT_EQ(none.find("media.class"), nullptr);
  EXPECT_EQ(none.id("client.id"), SPA_ID_INVALID);
  EXPECT_TRUE(none.all().empty());
}

}  // namespace
}  // namespace kavren::pipewire
