// The activation state against the scripted manager: what each callback sequence leaves for
// sx_state, the replacement decision and the same-version rule.
#include <gtest/gtest.h>

#include <functional>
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

// Returns the request that sx_activate submitted, so that the test can play the manager's answers
// on it. ASSERT_TRUE cannot be used in a function that returns a value, so a test that goes on to
// dereference the request may want to check it again.
kavren::core::Ref<ks::Request> activate(const char* id = kavren::kCameraExtensionBundleId) {
  auto request = submit_one([id] { sx_activate(id); });
  EXPECT_TRUE(request);
  return request;
}

// Only the two versions matter to the replacement decision; the other fields keep their defaults.
// std::nullopt stands for a version the extension does not state, which is not the same as an
// empty one.
ks::ExtensionProperties versions(std::optional<std::string> bundle,
                                 std::optional<std::string> short_version) {
  return ks::ExtensionProperties{std::move(bundle), std::move(short_version)};
}

}  // namespace

// Each process starts with nothing requested. The check runs in a freshly started copy of this
// program, so it holds whichever tests ran before in this process.
TEST(SysextFresh, BeforeAnyCallStateIsZeroAndPropsMinusTwo) {
  // The threadsafe style starts the program anew for the statement instead of only forking, so
  // nothing that earlier tests left in memory is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child would not be reported here, so all the checks are folded
  // into one flag and handed back as the exit code: 0 when all hold, 1 otherwise.
  EXPECT_EXIT(
      {
        const auto state = read_state();
        const auto props = read_props();
        const bool ok = state.code == 0 && state.err == 0 && state.msg.empty() &&
                        props.code == -2 && props.enabled == 0 && props.awaiting == 0 &&
                        props.ver.empty() && sc::submitted().empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks what reaches the manager: the kind, the identifier, a delegate to call back and the
// queue, which is told by its label.
TEST(SysextActivation, SubmitsAnActivationRequestForTheIdentifier) {
  auto request = activate();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind(), ks::RequestKind::kActivation);
  EXPECT_EQ(request->identifier(), kavren::kCameraExtensionBundleId);
  EXPECT_NE(request->delegate(), nullptr);
  ASSERT_NE(request->queue(), nullptr);
  EXPECT_EQ(request->queue()->label(), kavren::kSysextQueueLabel);

  // A null identifier is sent as the empty string and answered like any other.
  auto null_request = submit_one([] { sx_activate(nullptr); });
  ASSERT_TRUE(null_request);
  EXPECT_EQ(null_request->identifier(), "");
  // Answering the request shows that the null identifier went the whole way: the failure is stored
  // as state 4 with the manager's own code.
  sc::fail(null_request.get(), ks::Error{ks::kErrorExtensionNotFound, "not found"});
  const auto state = read_state();
  EXPECT_EQ(state.code, 4);
  EXPECT_EQ(state.err, ks::kErrorExtensionNotFound);
}

// The library must hold a reference of its own, since the manager may drop the request. The count
// is exact, so an extra reference kept anywhere also fails the test.
TEST(SysextActivation, SubmittedRequestsStayAliveUntilTheProcessEnds) {
  auto request = activate();
  ASSERT_TRUE(request);
  // An empty block run with sync returns only after the work queued before it, so the count below
  // is not read too early.
  request->queue()->sync([] {});  // the list append has run
  sc::clear();                    // the manager lets go
  EXPECT_EQ(kavren::core::retain_count(request.get()), 2);  // ours and the library's list
}

TEST(SysextActivation, StateIsOneRightAfterActivateEvenAfterAFailure) {
  auto first = activate();
  // Leaves a code and a message behind, so that the checks below can tell a reset from values that
  // were never set.
  sc::fail(first.get(), ks::Error{9, "validation failed"});
  ASSERT_EQ(read_state().code, 4);

  // No answer is given to this request, so the state read next is what sx_activate itself wrote:
  // 1, with the old error 9 and its text gone.
  activate();
  const auto state = read_state();
  EXPECT_EQ(state.code, 1);
  EXPECT_EQ(state.err, 0);
  EXPECT_EQ(state.msg, "waiting for macOS");
}

// One row of the table: answer plays the manager's callbacks on a fresh request, and the other
// fields are what sx_state must then report.
struct CallbackCase {
  const char* name;
  std::function<void(ks::Request*)> answer;
  int32_t code;
  int64_t err;
  const char* msg;
};

// The rows fix two rules besides the plain mapping. A result other than completed reads as state
// 5, even an unknown one such as 42, and the last callback decides, so a finish after a failure
// ends as 3 with the error back at 0.
TEST(SysextActivation, EachCallbackSequenceLeavesItsState) {
  const std::vector<CallbackCase> cases = {
      {"approval", [](ks::Request* r) { sc::needs_user_approval(r); }, 2, 0,
       "needs approval in System Settings"},
      {"finished", [](ks::Request* r) { sc::finish(r, ks::kResultCompleted); }, 3, 0, "active"},
      {"after reboot", [](ks::Request* r) { sc::finish(r, ks::kResultWillCompleteAfterReboot); },
       5, 0, "will be active after a restart"},
      {"any other result", [](ks::Request* r) { sc::finish(r, 42); }, 5, 0,
       "will be active after a restart"},
      {"approval, then finished",
       [](ks::Request* r) {
         sc::needs_user_approval(r);
         sc::finish(r, ks::kResultCompleted);
       },
       3, 0, "active"},
      {"approval, then failed",
       [](ks::Request* r) {
         sc::needs_user_approval(r);
         sc::fail(r, ks::Error{13, "authorization required"});
       },
       4, 13, "authorization required"},
      {"failure with a description",
       [](ks::Request* r) { sc::fail(r, ks::Error{8, "code signature invalid"}); }, 4, 8,
       "code signature invalid"},
      {"failure without a description",
       [](ks::Request* r) { sc::fail(r, ks::Error{1, std::nullopt}); }, 4, 1, ""},
      {"cancelled without a same-version decision",
       [](ks::Request* r) { sc::fail(r, ks::Error{ks::kErrorRequestCanceled, "cancelled"}); }, 4,
       11, "cancelled"},
      {"failed, then finished",
       [](ks::Request* r) {
         sc::fail(r, ks::Error{1, "unknown"});
         sc::finish(r, ks::kResultCompleted);
       },
       3, 0, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with its own activation, which sets the state back to 1, so no row sees what
    // the one before it left.
    auto request = activate();
    c.answer(request.get());
    const auto state = read_state();
    EXPECT_EQ(state.code, c.code);
    EXPECT_EQ(state.err, c.err);
    EXPECT_EQ(state.msg, c.msg);
  }
}

// One row of the decision table: the versions on both sides and the answer the delegate must give.
// kCancel keeps the installed extension, kReplace takes the offered one.
struct ReplacementCase {
  const char* name;
  ks::ExtensionProperties installed;
  ks::ExtensionProperties offered;
  ks::ReplacementAction action;
};

// The decision, and what the cancellation that follows a kept installation reads as.
TEST(SysextReplacement, OnlyEqualVersionsAndShortVersionsKeepTheInstalledExtension) {
  // Both versions must be present on both sides and match exactly. "12a" against "12A" is a
  // replacement, and so is a version missing on both sides, because two absent values do not count
  // as equal, while two empty strings do.
  const std::vector<ReplacementCase> cases = {
      {"both equal", versions("12", "1.2"), versions("12", "1.2"), ks::ReplacementAction::kCancel},
      {"short version differs", versions("12", "1.2"), versions("12", "1.2.1"),
       ks::ReplacementAction::kReplace},
      {"bundle version differs", versions("12", "1.2"), versions("13", "1.2"),
       ks::ReplacementAction::kReplace},
      {"case differs", versions("12a", "1.2"), versions("12A", "1.2"),
       ks::ReplacementAction::kReplace},
      {"installed has no bundle version", versions(std::nullopt, "1.2"), versions("12", "1.2"),
       ks::ReplacementAction::kReplace},
      {"neither has a bundle version", versions(std::nullopt, "1.2"),
       versions(std::nullopt, "1.2"), ks::ReplacementAction::kReplace},
      {"neither has a short version", versions("12", std::nullopt),
       versions("12", std::nullopt), ks::ReplacementAction::kReplace},
      {"empty versions are equal", versions("", ""), versions("", ""),
       ks::ReplacementAction::kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = activate();
    EXPECT_EQ(sc::ask_replacement(request.get(), c.installed, c.offered), c.action);
    EXPECT_EQ(read_state().code, 1) << "the decision writes no state";

    // Every row gets the same cancellation, so the difference in the state below can come only
    // from the decision made before it. After kCancel it reads as success, state 3 with error 0;
    // after kReplace it stays a failure with its own code and text.
    sc::fail(request.get(), ks::Error{ks::kErrorRequestCanceled, "request cancelled"});
    const auto state = read_state();
    if (c.action == ks::ReplacementAction::kCancel) {
      EXPECT_EQ(state.code, 3);
      EXPECT_EQ(state.err, 0);
      EXPECT_EQ(state.msg, "active (same version already installed)");
    } else {
      EXPECT_EQ(state.code, 4);
      EXPECT_EQ(state.err, ks::kErrorRequestCanceled);
      EXPECT_EQ(state.msg, "request cancelled");
    }
  }
}

// Follows the remembered decision through one request that is answered twice, and then through a
// second activation. The order matters: each step relies on the flag that the one before it left.
TEST(SysextReplacement, SameVersionFlagLastsUntilTheNextActivation) {
  auto request = activate();
  ASSERT_EQ(sc::ask_replacement(request.get(), versions("3", "3.0"), versions("3", "3.0")),
            ks::ReplacementAction::kCancel);

  // Only code 11 reads as success; any other failure stays a failure.
  sc::fail(request.get(), ks::Error{12, "request superseded"});
  EXPECT_EQ(read_state().code, 4);
  EXPECT_EQ(read_state().err, 12);

  // A query leaves the flag alone.
  sx_query(kavren::kCameraExtensionBundleId);
  sc::fail(request.get(), ks::Error{ks::kErrorRequestCanceled, "request cancelled"});
  EXPECT_EQ(read_state().code, 3);

  // The next activation clears it.
  auto next = activate();
  // No replacement was asked about for this request, so a cancellation that read as 3 here would
  // mean the flag had outlived the activation that set it.
  sc::fail(next.get(), ks::Error{ks::kErrorRequestCanceled, "request cancelled"});
  const auto state = read_state();
  EXPECT_EQ(state.code, 4);
  EXPECT_EQ(state.err, ks::kErrorRequestCanceled);
}
