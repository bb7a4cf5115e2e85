// cmd_feed as a whole in this process: how it ends (a stop request before the first pass or while
// connected), what it leaves in the region, and the camera permission prompt whose answer it only
// logs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <future>

#include "commands.h"
#include "feed_fixture.h"

namespace scripted = kavren::capture::scripted;
using kavren::test::eventually;

namespace {

class FeedCommand : public kavren::test::FeedTest {
 protected:
  void TearDown() override {
    if (running_.valid()) {  // a test that failed half-way: end the command before the region goes
      host_->request_stop();
      running_.get();
    }
    FeedTest::TearDown();
  }
  // Runs the command to its end and lets go of its mapping.
  int feed() {
    const int code = cmd_feed(name_.c_str());
    if (g_shm != nullptr) munmap(g_shm, kavren::shm::kRegionSize);
    g_shm = nullptr;
    return code;
  }

  std::future<int> running_;
};

TEST_F(FeedCommand, AStopRequestBeforeTheFirstPassEndsWith0AndLeavesTheFirstState) {
  host_->request_stop();
  EXPECT_EQ(feed(), 0);
  EXPECT_EQ(status().state, 1);
  EXPECT_EQ(status().message, "looking for KAVREN Camera");
  EXPECT_EQ(status().heartbeat, 0.0);
  EXPECT_EQ(lines(), "");
}

TEST_F(FeedCommand, TheUserIsAskedOnlyWhenUndecidedAndTheAnswerIsOnlyLogged) {
  const struct {
    int32_t status;
    scripted::PromptAnswer answer;
    int prompts;
    std::string line;
  } cases[] = {
      {kavren::capture::kAuthorizationNotDetermined, scripted::PromptAnswer::kGrant, 1,
       "[kavren_cam] camera permission granted\n"},
      {kavren::capture::kAuthorizationNotDetermined, scripted::PromptAnswer::kDeny, 1,
       "[kavren_cam] camera permission denied\n"},
      {kavren::capture::kAuthorizationNotDetermined, scripted::PromptAnswer::kNever, 1, ""},
      {kavren::capture::kAuthorizationDenied, scripted::PromptAnswer::kGrant, 0, ""},
      {kavren::capture::kAuthorizationAuthorized, scripted::PromptAnswer::kGrant, 0, ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    scripted::reset();
    scripted::set_authorization_status(c.status);
    scripted::set_prompt_answer(c.answer);
    host_->request_stop();  // the command does not wait for the answer
    EXPECT_EQ(feed(), 0);
    EXPECT_EQ(scripted::prompts_shown(), c.prompts);
    expected += c.line;
    EXPECT_TRUE(eventually([&] { return lines() == expected; })) << lines();
  }
}

// The stream is stopped when the command ends; a stop the camera service refuses changes nothing
// of how the command ends.
class FeedCommandStop : public FeedCommand, public ::testing::WithParamInterface<bool> {};

TEST_P(FeedCommandStop, AStopRequestWhileConnectedStopsTheStreamAndLeavesTheState) {
  const bool refused = GetParam();
  start_extension();
  namespace cmio = kavren::cmio;
  if (refused) cmio::testing::inject_status(cmio::testing::Call::kStopStream, cmio::kStatusFailed);
  running_ = std::async(std::launch::async, [this] { return cmd_feed(name_.c_str()); });
  ASSERT_TRUE(wait_for_state(2));
  ASSERT_TRUE(publish(64, 48, 1));
  ASSERT_TRUE(eventually([&] { return status().frames == 1; }));
  host_->request_stop();
  EXPECT_EQ(running_.get(), 0);
  EXPECT_EQ(status().state, 2);
  EXPECT_EQ(status().message, "connected to KAVREN Camera");
  settle();
  EXPECT_EQ(dev->sinkRunning(), refused);
  EXPECT_EQ(lines(), "[kavren_cam] connected to KAVREN Camera\n"
                     "[kavren_cam] feed: 1 frames sent, 0 dropped (queue full), 64x48\n");
}

INSTANTIATE_TEST_SUITE_P(StopAcceptedOrRefused, FeedCommandStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refused" : "Accepted"; });

}  // namespace
