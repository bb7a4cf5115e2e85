// The Linux system-extension manager driven the way the library drives it: requests submitted
// with a delegate that records the answers, in a temporary root with a small stand-in program
// installed as the extension (sysext_test_extension).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavren/sysext/linux_extensions.h"
#include "kavren/sysext/request.h"
#include "sysext_temp_root.h"

namespace kavren::test {

namespace ks = kavren::sysext;
namespace lm = kavren::sysext::linux_manager;
using kavren::core::Ref;

// KAVREN_ID_PREFIX has to be a string literal, as it is joined to the suffix at compile time.
inline const std::string kId = KAVREN_ID_PREFIX ".test.extension";

// Records what the manager answers; the test waits for the request's last callback.
class RecordingDelegate final : public ks::RequestDelegate {
 public:
  // The two sides of one replacement question, kept for the test to compare.
  struct Asked {
    ks::ExtensionProperties existing, replacement;
  };
  // The field that is set tells which callback came; an answer of no properties is an empty list,
  // not an empty optional.
  struct Answer {
    bool finished = false;
    ks::RequestResult result = -1;
    std::optional<ks::Error> error;
    std::optional<std::vector<ks::ExtensionProperties>> properties;
  };

  explicit RecordingDelegate(ks::ReplacementAction action) : action_(action) {}

  ks::ReplacementAction action_for_replacing(ks::Request*,
                                             const ks::ExtensionProperties& existing,
                                             const ks::ExtensionProperties& replacement) override {
    // Being asked does not end the wait: done_ is set in complete(), which the three answering
    // callbacks go through.
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back({existing, replacement});
    return action_;
  }
  void needs_user_approval(ks::Request*) override { ADD_FAILURE() << "never on Linux"; }
  void did_finish(ks::Request*, ks::RequestResult result) override {
    complete([&](Answer& a) {
      a.finished = true;
      a.result = result;
    });
  }
  void did_fail(ks::Request*, const ks::Error& error) override {
    complete([&](Answer& a) { a.error = error; });
  }
  void found_properties(ks::Request*, const std::vector<ks::ExtensionProperties>& p) override {
    complete([&](Answer& a) { a.properties = p; });
  }

  // The answer, once the last callback has come (within a generous deadline).
  Answer wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so an answer that came before wait() was called is
    // not missed. After 30 s the test fails and gets whatever answer_ holds.
    EXPECT_TRUE(done_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; }))
        << "no answer from the manager";
    return answer_;
  }
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  template <class Fill>
  void complete(Fill fill) {
    // The answer is filled and done_ set under one lock, so a waiter never sees one without the
    // other. Notifying before the unlock keeps wait() from returning, and the delegate from going
    // away, while notify_all still runs.
    std::lock_guard<std::mutex> lock(mutex_);
    fill(answer_);
    done_ = true;
    done_cv_.notify_all();
  }

  const ks::ReplacementAction action_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Answer answer_;
  std::vector<Asked> asked_;
};

// googletest makes a new object for each test, so the temporary root and the callback queue are
// not shared between tests.
class LinuxManager : public ::testing::Test {
 protected:
  struct Outcome {
    RecordingDelegate::Answer answer;
    std::vector<RecordingDelegate::Asked> asked;
  };

  // Submits one request and blocks until it is answered. The delegate lives on this stack frame,
  // so the queue has to be drained before returning.
  Outcome run(Ref<ks::Request> request, ks::ReplacementAction action) {
    RecordingDelegate delegate(action);
    request->set_delegate(&delegate);
    ks::submit_request(request.get());
    // Braced initialisers are evaluated left to right, so asked() is read after the last callback
    // has come.
    Outcome out{delegate.wait(), delegate.asked()};
    queue_->sync([] {});  // no callback still holds the delegate
    return out;
  }
  Outcome activate(const std::string& id,
                   ks::ReplacementAction action = ks::ReplacementAction::kReplace) {
    return run(ks::Request::make_activation(id, queue_.get()), action);
  }
  Outcome query(const std::string& id) {
    return run(ks::Request::make_properties(id, queue_.get()), ks::ReplacementAction::kReplace);
  }

  std::string install() { return root_.install(KAVREN_TEST_EXTENSION_DIR, kId); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next activation starts a program.
  static void set_mode(const std::string& folder, const std::string& mode) {
    std::ofstream(folder + "/mode", std::ios::trunc) << mode << "\n";
  }
  // The PIDs of the stand-ins started so far, in order, from their log.
  static std::vector<pid_t> started_pids() {
    std::ifstream log(lm::log_path(kId));
    std::vector<pid_t> pids;
    std::string word, line;
    while (std::getline(log, line)) {
      std::istringstream in(line);
      int pid = 0;
      if (in >> word && word == "stand-in" && in >> pid && in >> word && word == "starting") {
        pids.push_back(pid);
      }
    }
    return pids;
  }
  void set_identity(const std::string& folder, const std::string& text) {
    std::ofstream(folder + "/" + lm::kIdentityFileName, std::ios::trunc) << text;
  }
  // The text ends in a newline, so a test can append a further key such as ready_timeout_ms.
  static std::string identity(const std::string& id, const std::string& version,
                              const std::string& executable = "sysext_test_extension") {
    return "identifier=" + id + "\nbundle_version=" + version + "\nshort_version=1.0\nexecutable=" +
           executable + "\n";
  }

  SysextTempRoot root_;
  // Declared after root_, so this reference is released before the root is destroyed.
  Ref<kavren::dispatch::Queue> queue_ = kavren::dispatch::Queue::make_serial("test.sysext.callbacks");
};

}  // namespace kavren::test
