// The properties query against the scripted manager: the fold over the entries, the -1 state
// that keeps the previous answer, and a query that fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavren_ids.h"
#include "sx_test_util.h"

namespace ks = kavren::sysext;
namespace sc = kavren::sysext::scripted;
using kavren::test::read_props;
using kavren::test::read_state;
using kavren::test::submit_one;

namespace {

// submit_one clears the scripted manager's list first and gives null unless exactly one request
// was handed over. The EXPECT records that failure but does not stop the test, so a caller that
// uses the request directly relies on it being there.
kavren::core::Ref<ks::Request> query() {
  auto request = submit_one([] { sx_query(kavren::kCameraExtensionBundleId); });
  EXPECT_TRUE(request);
  return request;
}

// Only the fields the fold is tested on vary; the second string stays "1.0" and never appears in
// an expected answer. A nullopt version stands for an entry that reports none.
ks::ExtensionProperties entry(std::optional<std::string> version, bool enabled, bool awaiting,
                              bool uninstalling = false) {
  return ks::ExtensionProperties{std::move(version), "1.0", enabled, awaiting, uninstalling};
}

// One list of entries and the answer sx_props must give for it: code is its return value, the
// other three are its outputs.
struct FoldCase {
  const char* name;
  std::vector<ks::ExtensionProperties> entries;
  int32_t code;
  int32_t enabled;
  int32_t awaiting;
  const char* ver;
};

}  // namespace

TEST(SysextProperties, SubmitsAPropertiesRequestForTheIdentifier) {
  auto request = query();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind(), ks::RequestKind::kProperties);
  EXPECT_EQ(request->identifier(), kavren::kCameraExtensionBundleId);
  EXPECT_EQ(request->queue()->label(), kavren::kSysextQueueLabel);
  // Nothing has answered this request, so the code is -1 even when an earlier test in the same
  // process left an answer.
  EXPECT_EQ(read_props().code, -1);
}

TEST(SysextProperties, AnswerFoldsTheLiveEntries) {
  // Entries being uninstalled are left out. Over the rest, a flag is 1 when at least one entry
  // sets it, and the last version present wins: "5" enabled followed by "6" awaiting gives code 1,
  // both flags 1 and "6". With no live entry the code is 0 and the outputs are cleared.
  const std::vector<FoldCase> cases = {
      {"empty list", {}, 0, 0, 0, ""},
      {"all being uninstalled",
       {entry("5", true, true, true), entry("6", true, false, true)}, 0, 0, 0, ""},
      {"one enabled", {entry("5", true, false)}, 1, 1, 0, "5"},
      {"enabled and awaiting, both with versions",
       {entry("5", true, false), entry("6", false, true)}, 1, 1, 1, "6"},
      {"the later one has no version",
       {entry("5", false, true), entry(std::nullopt, true, false)}, 1, 1, 1, "5"},
      {"the earlier one has no version",
       {entry(std::nullopt, true, false), entry("6", false, false)}, 1, 1, 0, "6"},
      {"live entry without flags or version", {entry(std::nullopt, false, false)}, 1, 0, 0, ""},
      {"an uninstalling entry adds nothing",
       {entry("5", false, false), entry("9", true, true, true)}, 1, 0, 0, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a full earlier answer, so a reset that is left out shows.
    sc::found_properties(query().get(), {entry("old", true, true)});
    auto request = query();
    sc::found_properties(request.get(), c.entries);
    const auto props = read_props();
    EXPECT_EQ(props.code, c.code);
    EXPECT_EQ(props.enabled, c.enabled);
    EXPECT_EQ(props.awaiting, c.awaiting);
    EXPECT_EQ(props.ver, c.ver);
  }
}

TEST(SysextProperties, PendingQueryKeepsThePreviousAnswer) {
  sc::found_properties(query().get(), {entry("17", true, true)});
  // This second request is never answered: only the code goes back to -1, while the flags and
  // version of "17" stay readable.
  query();
  const auto props = read_props();
  EXPECT_EQ(props.code, -1);
  EXPECT_EQ(props.enabled, 1);
  EXPECT_EQ(props.awaiting, 1);
  EXPECT_EQ(props.ver, "17");
}

TEST(SysextProperties, QueryLeavesTheActivationStateAlone) {
  auto activation = submit_one([] { sx_activate(kavren::kCameraExtensionBundleId); });
  sc::needs_user_approval(activation.get());
  query();
  // State 2 was set by the approval callback before the query; a query that reset the shared state
  // would show 1 here.
  EXPECT_EQ(read_state().code, 2);
  EXPECT_EQ(read_state().msg, "needs approval in System Settings");
}

TEST(SysextProperties, FailedQueryStaysPendingAndMovesTheActivationState) {
  auto activation = submit_one([] { sx_activate(kavren::kCameraExtensionBundleId); });
  sc::finish(activation.get(), ks::kResultCompleted);
  // Gives the failing query an earlier answer to keep, with values that differ from the -99 and
  // "untouched" that read_props starts from.
  sc::found_properties(query().get(), {entry("4", true, false)});

  auto request = query();
  // The failure arrives on the properties request, yet it is reported through sx_state: the state
  // goes from 3, left by the completed activation, to 4 with this error's code and text. sx_props
  // has no error output and stays at -1.
  sc::fail(request.get(), ks::Error{ks::kErrorExtensionNotFound, "extension not found"});
  const auto props = read_props();
  EXPECT_EQ(props.code, -1);
  EXPECT_EQ(props.enabled, 1);
  EXPECT_EQ(props.ver, "4");
  const auto state = read_state();
  EXPECT_EQ(state.code, 4);
  EXPECT_EQ(state.err, ks::kErrorExtensionNotFound);
  EXPECT_EQ(state.msg, "extension not found");
}
