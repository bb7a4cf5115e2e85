// The Linux system-extension manager on its own: lookup and identity files, the per-user record,
// starting programs and waiting for them to be ready, recognising and replacing them, and refusing
// identifiers that are not plain names.
// A small stand-in program plays the extension; every test stops what it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "eventually.h"
#include "linux_manager_fixture.h"

namespace fs = std::filesystem;
using namespace kavren::test;

namespace {

// Takes the parent from the stat line of a process that must still exist. The program name stands
// in parentheses and may itself hold spaces or brackets, so parsing starts after the last one: "42
// (a b) S 7" leaves "S 7", giving state S and parent 7.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

// The accepted names include the edge cases of a single letter and a trailing dot; a leading dot,
// an empty part between dots, path separators, spaces and bytes outside ASCII are refused.
TEST(LinuxManagerIdentifiers, OnlyPlainReverseDnsNamesAreValid) {
  for (const char* good : {"com.kavren.client.camera", "a", "A-b_c.9", "x."}) {
    EXPECT_TRUE(lm::is_valid_identifier(good)) << good;
  }
  for (const char* bad : {"", ".hidden", "a..b", "..", "a/b", "/etc", "../../bin", "a b",
                          "caf\xc3\xa9", "a\nb", "a;b", "~user"}) {
    EXPECT_FALSE(lm::is_valid_identifier(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the string; without it the text would end there and
  // be the valid name "a".
  EXPECT_FALSE(lm::is_valid_identifier(std::string("a\0b", 3)));
}

// Activation and query have to refuse these names alike. That the state folder does not exist
// afterwards shows that refusing comes before anything is stored.
TEST_F(LinuxManager, IdentifiersThatAreNotPlainNamesAreRefusedUnread) {
  for (const std::string bad : {"", "../../../bin", "com.kavren/../x", ".kavren", "a..b"}) {
    SCOPED_TRACE(bad);
    for (const Outcome& out : {activate(bad), query(bad)}) {
      ASSERT_TRUE(out.answer.error);
      EXPECT_EQ(out.answer.error->code, ks::kErrorExtensionNotFound);
      // rfind with position 0 can match only at the start, so a result of 0 means the description
      // begins with this text.
      EXPECT_EQ(out.answer.error->localized_description.value_or("").rfind(
                    "invalid extension identifier \"" + bad + "\"", 0),
                0u)
          << out.answer.error->localized_description.value_or("");
    }
  }
  EXPECT_FALSE(fs::exists(root_.state_folder())) << "nothing was written for them";
}

// The real extension is installed, so the lookup fails on the name and not on an empty root. The
// two requests differ here: activation ends in an error, while a query succeeds with an empty
// list.
TEST_F(LinuxManager, UnknownIdentifierIsNotFound) {
  install();
  const Outcome out = activate(kId + ".other");
  ASSERT_TRUE(out.answer.error);
  EXPECT_EQ(out.answer.error->code, ks::kErrorExtensionNotFound);
  const std::string text = out.answer.error->localized_description.value_or("");
  EXPECT_NE(text.find("extension \"" + kId + ".other\" not found in " + root_.extensions_folder()),
            std::string::npos)
      << text;
  ASSERT_TRUE(query(kId + ".other").answer.properties);
  EXPECT_TRUE(query(kId + ".other").answer.properties->empty());
}

TEST_F(LinuxManager, BrokenInstallsAreNotFoundAndSayWhy) {
  const std::string folder = install();
  const std::string info = folder + "/" + lm::kIdentityFileName;
  // An ordinary file without execute permission, used by the "program not executable" case below.
  std::ofstream(folder + "/plain.txt") << "not a program\n";
  const struct {
    const char* name;
    std::string identity;
    std::string says;
  } cases[] = {
      {"identity names another extension", identity(kId + ".x", "1"),
       info + " names extension \"" + kId + ".x\", not \"" + kId + "\""},
      {"program outside the folder", identity(kId, "1", "../sysext_test_extension"),
       "executable \"../sysext_test_extension\" is not the name of a file in its folder"},
      {"program missing", identity(kId, "1", "missing"),
       "program " + folder + "/missing: No such file or directory"},
      {"program not executable", identity(kId, "1", "plain.txt"),
       "program " + folder + "/plain.txt is not an executable file"},
      {"line without a key", "identifier=" + kId + "\nexecutable\n", info + ": line 2 is not key=value"},
      {"time-out that is no number", identity(kId, "1") + "ready_timeout_ms=10s\n",
       "ready_timeout_ms \"10s\" is not a whole number of milliseconds from 1 to 600000"},
      {"time-out of zero", identity(kId, "1") + "ready_timeout_ms=0\n", "ready_timeout_ms \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole identity file, so that what one case broke does not carry over to the
    // next.
    set_identity(folder, c.identity);
    const Outcome out = activate(kId);
    ASSERT_TRUE(out.answer.error);
    EXPECT_EQ(out.answer.error->code, ks::kErrorExtensionNotFound);
    const std::string text = out.answer.error->localized_description.value_or("");
    EXPECT_EQ(text.rfind("extension \"" + kId + "\": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  fs::remove(info);
  // The value_or chain turns a missing error or description into empty text, so the search fails
  // the expectation instead of reading an empty optional.
  EXPECT_NE(activate(kId).answer.error.value_or(ks::Error{}).localized_description.value_or("").find(
                info + ": No such file or directory"),
            std::string::npos);
  fs::create_directory(info);  // unreadable as a file, whoever runs the test
  EXPECT_NE(activate(kId).answer.error.value_or(ks::Error{}).localized_description.value_or("").find(
                info + ": Is a directory"),
            std::string::npos);
  fs::remove(info);
  // The identity is valid again, which leaves the missing program as the one reason to fail.
  set_identity(folder, identity(kId, "1"));
  fs::remove(folder + "/sysext_test_extension");  // a folder without its program
  EXPECT_NE(activate(kId).answer.error.value_or(ks::Error{}).localized_description.value_or("").find(
                "program " + folder + "/sysext_test_extension: No such file or directory"),
            std::string::npos);
  // None of the failed activations above may have left a record behind.
  EXPECT_FALSE(fs::exists(lm::record_path(kId)));
}

// A started program counts only once it says READY=1 itself. Whatever else happens ends the
// request with code 1, the way it ended and the program's last line, nothing recorded, and the
// program no longer running.
TEST_F(LinuxManager, ProgramThatIsNotReadyFailsAndIsStopped) {
  // The modes "exit" and "crash" end by themselves, so they keep the default time-out; "never" and
  // "wrong" go on running until the manager stops them, and their limits of 200 and 300 ms bound
  // that wait.
  const std::string folder = install();
  const struct {
    const char* mode;
    std::string timeout;
    std::string says;
  } cases[] = {
      {"exit", "", "exited with status 3 before it was ready; its last line: stand-in: no camera service"},
      {"crash", "", "was ended by signal 11 (SIGSEGV) before it was ready; its last line: stand-in: crashing"},
      {"never", "200",
       "was not ready within 200 ms and was stopped (it was ended by signal 15 (SIGTERM)); its last "
       "line: stand-in: not ready yet"},
      {"wrong", "300",
       "was not ready within 300 ms and was stopped (it was ended by signal 15 (SIGTERM)); its last "
       "line: stand-in: sent what is not readiness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(folder, c.mode);
    // The identity is written anew for each case, with or without a limit, so an earlier limit
    // does not stay in force.
    set_identity(folder, identity(kId, "1") +
                             (c.timeout.empty() ? "" : "ready_timeout_ms=" + c.timeout + "\n"));
    const Outcome out = activate(kId);
    ASSERT_TRUE(out.answer.error);
    EXPECT_EQ(out.answer.error->code, ks::kErrorUnknown);
    // Compares the whole text, not a part of it, so the way the program ended and its last line
    // both have to be exact.
    EXPECT_EQ(out.answer.error->localized_description,
              "extension \"" + kId + "\" " + c.says);
    EXPECT_FALSE(fs::exists(lm::record_path(kId))) << "nothing recorded";
    const auto started = started_pids();
    ASSERT_FALSE(started.empty());
    // The log lists the starts in order, so the last PID is the one this case started.
    EXPECT_TRUE(kavren::test::wait_until_gone(started.back())) << "nothing left running";
    // The fallback is a list with one element: if the query gave no properties at all, the check
    // fails instead of passing as empty.
    EXPECT_TRUE(query(kId).answer.properties.value_or(std::vector<ks::ExtensionProperties>{1}).empty());
  }
}

// Shows the order of a replacement: the old program is stopped before the new one has proved
// ready, but the record changes only when it has. A failure in between therefore leaves version 1
// recorded with no process, which a query reports as not enabled.
TEST_F(LinuxManager, ReplacementThatIsNotReadyLeavesNothingEnabled) {
  const std::string folder = install();
  ASSERT_TRUE(activate(kId).answer.finished);
  // Read before the replacement, while the record certainly names the running program.
  const pid_t old_pid = lm::read_record(kId)->pid;
  set_mode(folder, "exit");
  set_identity(folder, identity(kId, "2"));

  const Outcome out = activate(kId, ks::ReplacementAction::kReplace);
  ASSERT_TRUE(out.answer.error);
  EXPECT_EQ(out.answer.error->code, ks::kErrorUnknown);
  EXPECT_TRUE(kavren::test::wait_until_gone(old_pid));
  const auto props = query(kId).answer.properties;
  ASSERT_TRUE(props && props->size() == 1u);
  EXPECT_EQ((*props)[0].bundle_version, "1") << "the old installation stays recorded";
  EXPECT_FALSE((*props)[0].enabled);
}

// The manager serves the host's request in the host's process: should the host die while the
// program is starting, the program is stopped, not left running unrecorded.
TEST_F(LinuxManager, HostThatDiesWhileItWaitsLeavesNothingRunning) {
  set_mode(install(), "never");  // with the default time-out of 10 s: the host dies long before
  // The host is a separate process because it has to be killed while the test goes on to look at
  // what is left.
  auto host = kavren::test::ChildProcess::start({KAVREN_TEST_HOST, kId});
  ASSERT_TRUE(host);
  ASSERT_TRUE(kavren::test::eventually([] { return !started_pids().empty(); }));
  // SIGKILL cannot be caught, so the host gets no chance to clean up and the program's end cannot
  // depend on code the host runs on exit.
  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait());
  EXPECT_TRUE(kavren::test::wait_until_gone(started_pids().back()));
  EXPECT_FALSE(fs::exists(lm::record_path(kId)));
}

// Requests are served one at a time: a second activation while the first waits for readiness is
// answered after it, against what the first installed.
TEST_F(LinuxManager, SecondActivationWhileTheFirstWaitsIsAnsweredAfterIt) {
  const std::string folder = install();
  set_mode(folder, "on-go");
  ASSERT_EQ(mkfifo((folder + "/go").c_str(), 0600), 0);

  // The two delegates answer differently on purpose: a cancelled second request proves that it was
  // asked, and so that it found the first one's installation. Had it been served alongside the
  // first, it would have had nothing to replace.
  RecordingDelegate first(ks::ReplacementAction::kReplace), second(ks::ReplacementAction::kCancel);
  auto a = ks::Request::make_activation(kId, queue_.get());
  auto b = ks::Request::make_activation(kId, queue_.get());
  a->set_delegate(&first);
  b->set_delegate(&second);
  ks::submit_request(a.get());
  ks::submit_request(b.get());
  // Opening a FIFO for writing blocks until its other end is opened for reading. The first program
  // is thus still waiting when this returns, and both requests have already been submitted.
  close(open((folder + "/go").c_str(), O_WRONLY | O_CLOEXEC));  // the stand-in may say ready now

  EXPECT_TRUE(first.wait().finished);
  const auto kept = second.wait();
  // These requests bypass run(), so the queue is drained here before the delegates on the stack go
  // away.
  queue_->sync([] {});
  EXPECT_EQ(kept.error.value_or(ks::Error{}).code, ks::kErrorRequestCanceled);
  ASSERT_EQ(second.asked().size(), 1u);
  // Enabled means the first program was already running when the second request was looked at.
  EXPECT_TRUE(second.asked()[0].existing.enabled);
  EXPECT_EQ(started_pids().size(), 1u) << "one program started";
  EXPECT_TRUE(lm::is_running(*lm::read_record(kId)));
}

// Follows one installation through its life: not listed, activated, recorded and running apart
// from the host, then stopped and listed as not enabled.
TEST_F(LinuxManager, ActivationStartsTheProgramDetachedAndRecordsIt) {
  const std::string folder = install();
  EXPECT_TRUE(query(kId).answer.properties.value_or(std::vector<ks::ExtensionProperties>{1}).empty());

  const Outcome out = activate(kId);
  ASSERT_TRUE(out.answer.finished) << out.answer.error.value_or(ks::Error{}).localized_description.value_or("");
  EXPECT_EQ(out.answer.result, ks::kResultCompleted);
  EXPECT_TRUE(out.asked.empty()) << "nothing was installed before";

  const auto record = lm::read_record(kId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extension.program, folder + "/sysext_test_extension");
  EXPECT_EQ(record->extension.bundle_version, "1");
  EXPECT_EQ(record->extension.short_version, "1.0");
  ASSERT_GT(record->pid, 0);
  EXPECT_TRUE(lm::is_running(*record));
  // A session of its own (whose leader has ended, so it can never take a terminal again).
  EXPECT_NE(getsid(record->pid), getsid(0));
  // Group and session carry the same number, that of the leader that started them.
  EXPECT_EQ(getpgid(record->pid), getsid(record->pid));
  // A process whose parent has ended is handed to init or to the nearest subreaper, so a different
  // parent here shows that the starting process is gone.
  EXPECT_NE(parent_of(record->pid), getpid()) << "not left as the host's child";
  // The links in the fd folder show where the standard streams lead: input reads nothing, and
  // output goes to the log that started_pids() parses.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(record->pid) + "/fd/1"), lm::log_path(kId));
  struct stat st{};
  ASSERT_EQ(stat(lm::record_path(kId).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record is the user's alone";

  const auto props = query(kId).answer.properties;
  ASSERT_TRUE(props);
  ASSERT_EQ(props->size(), 1u);
  EXPECT_EQ((*props)[0].bundle_version, "1");
  EXPECT_EQ((*props)[0].bundle_short_version, "1.0");
  EXPECT_TRUE((*props)[0].enabled);
  EXPECT_FALSE((*props)[0].awaiting_user_approval);
  EXPECT_FALSE((*props)[0].uninstalling);

  // Stops the process without a request, so the record stays: the query below still lists one
  // extension and has to notice by itself that its process is gone.
  lm::stop(*record);
  EXPECT_TRUE(kavren::test::wait_until_gone(record->pid));
  const auto stopped = query(kId).answer.properties;
  ASSERT_TRUE(stopped && stopped->size() == 1u);
  EXPECT_FALSE((*stopped)[0].enabled) << "enabled only while its process runs";
}

// Installing the same version again still asks the delegate, with version 1 on both sides.
// Cancelling leaves the record and the process as they were.
TEST_F(LinuxManager, CancelledReplacementKeepsTheInstalledExtensionRunning) {
  install();
  ASSERT_TRUE(activate(kId).answer.finished);
  const pid_t first = lm::read_record(kId)->pid;

  Outcome again = activate(kId, ks::ReplacementAction::kCancel);
  ASSERT_EQ(again.asked.size(), 1u);
  EXPECT_EQ(again.asked[0].existing.bundle_version, "1");
  EXPECT_EQ(again.asked[0].existing.bundle_short_version, "1.0");
  EXPECT_EQ(again.asked[0].replacement.bundle_version, "1");
  EXPECT_EQ(again.asked[0].replacement.bundle_short_version, "1.0");
  ASSERT_TRUE(again.answer.error);
  EXPECT_EQ(again.answer.error->code, ks::kErrorRequestCanceled);
  EXPECT_EQ(lm::read_record(kId)->pid, first);
  EXPECT_TRUE(lm::is_running(*lm::read_record(kId)));

  // After the program was ended (a log-out, a crash), the kept installation is started again.
  lm::stop(*lm::read_record(kId));
  // The old process has to be gone first, or the next activation could still find it running and
  // have no reason to start another.
  ASSERT_TRUE(kavren::test::wait_until_gone(first));
  again = activate(kId, ks::ReplacementAction::kCancel);
  // The request is still answered as cancelled, although the kept program was started again on the
  // way.
  EXPECT_EQ(again.answer.error.value_or(ks::Error{}).code, ks::kErrorRequestCanceled);
  const auto record = lm::read_record(kId);
  EXPECT_NE(record->pid, first);
  EXPECT_TRUE(lm::is_running(*record));
}

TEST_F(LinuxManager, ReplacementStopsTheOldProgramAndStartsTheNewOne) {
  const std::string folder = install();
  ASSERT_TRUE(activate(kId).answer.finished);
  const pid_t old_pid = lm::read_record(kId)->pid;

  // Only the identity file changes; the program file stays the same, so the new version comes from
  // the identity alone.
  set_identity(folder, identity(kId, "2"));
  const Outcome out = activate(kId, ks::ReplacementAction::kReplace);
  ASSERT_EQ(out.asked.size(), 1u);
  EXPECT_EQ(out.asked[0].existing.bundle_version, "1");
  // The delegate is asked while the old program still runs, so cancelling at that point would cost
  // nothing.
  EXPECT_TRUE(out.asked[0].existing.enabled);
  EXPECT_EQ(out.asked[0].replacement.bundle_version, "2");
  ASSERT_TRUE(out.answer.finished);

  EXPECT_TRUE(kavren::test::wait_until_gone(old_pid));
  const auto record = lm::read_record(kId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extension.bundle_version, "2");
  // A new PID shows that a second process was started and recorded, not that the old one was
  // relabelled.
  EXPECT_NE(record->pid, old_pid);
  EXPECT_TRUE(lm::is_running(*record));
  const auto props = query(kId).answer.properties;
  ASSERT_TRUE(props && props->size() == 1u);
  EXPECT_EQ((*props)[0].bundle_version, "2");
  EXPECT_TRUE((*props)[0].enabled);
}

TEST_F(LinuxManager, ProgramThatCannotBeExecutedFailsAndIsNotRecorded) {
  const std::string folder = install();
  const std::string bogus = folder + "/bogus";
  std::ofstream(bogus) << "not a program\n";
  // With the execute permission set, the file passes the check that stops plain.txt in the broken
  // installs, and fails in exec itself. That is why the code is kErrorUnknown here and not
  // kErrorExtensionNotFound.
  fs::permissions(bogus, fs::perms::owner_all);
  set_identity(folder, identity(kId, "1", "bogus"));

  const Outcome out = activate(kId);
  ASSERT_TRUE(out.answer.error);
  EXPECT_EQ(out.answer.error->code, ks::kErrorUnknown);
  EXPECT_NE(out.answer.error->localized_description.value_or("").find("Exec format error"),
            std::string::npos)
      << out.answer.error->localized_description.value_or("");
  EXPECT_FALSE(lm::read_record(kId));
}

// A recorded PID is read whole or not at all: a number that does not fit a PID must not wrap to
// another process (here, one that runs the recorded program and would be signalled by stop()).
TEST_F(LinuxManager, RecordedPidThatDoesNotFitIsNone) {
  pid_t other = 0;
  // The program is spawned directly, as a child of the test, so the test has to reap it; it ends
  // by itself after 120 s if an assertion leaves the test early.
  const char* argv[] = {"/bin/sleep", "120", nullptr};
  ASSERT_EQ(posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Where /bin is a link to /usr/bin, the running process shows the resolved path, so the record
  // is made with that one.
  const std::string program = fs::canonical(argv[0]).string();
  // Proves that the sleeping process would be taken for the extension if a damaged number led to
  // its PID; otherwise the cases below would show little.
  ASSERT_TRUE(lm::is_running(lm::Record{{kId, std::nullopt, std::nullopt, program}, other, ""}));

  // With a PID of 4711, 2^32 + 4711 is 4294972007, whose low 32 bits are 4711 again, and 2^31 +
  // 4711 would turn negative in 32 bits. The row of nines does not fit 64 bits either. A negative
  // number matters because kill() takes it as a process group.
  const struct {
    std::string pid;
    pid_t read;
  } cases[] = {
      {std::to_string(other), other},
      {std::to_string((int64_t{1} << 32) + other), 0},
      {std::to_string((int64_t{1} << 31) + other), 0},
      {"99999999999999999999999", 0},
      {std::to_string(-other), 0},
  };
  // No activation has run in this test, so the folder for the record is made by hand.
  fs::create_directories(fs::path(lm::record_path(kId)).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    std::ofstream(lm::record_path(kId), std::ios::trunc)
        << "identifier=" << kId << "\nprogram=" << program << "\npid=" << c.pid << "\n";
    const auto record = lm::read_record(kId);
    // A bad PID does not discard the record: the rest is still read, and the PID becomes 0.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, c.read);
  }
  fs::remove(lm::record_path(kId));  // the temporary root stops nothing of ours

  int status = 0;
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

// PIDs are reused: a recorded PID that now runs another program is not the extension, and is
// never signalled.
TEST_F(LinuxManager, RecordedPidOfAnotherProgramIsLeftAlone) {
  const std::string folder = install();
  pid_t other = 0;
  const char* argv[] = {"/bin/sleep", "120", nullptr};
  ASSERT_EQ(posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  // The record describes the real extension but carries the PID of sleep; find_extension() needs
  // the install above to return a value.
  lm::Record stale{*lm::find_extension(kId), other, ""};
  ASSERT_EQ(lm::write_record(stale), 0);
  EXPECT_FALSE(lm::is_running(stale));
  // Must do nothing to the process, which the waitpid() below confirms.
  lm::stop(stale);

  const Outcome out = activate(kId, ks::ReplacementAction::kReplace);
  EXPECT_TRUE(out.answer.finished);
  ASSERT_EQ(out.asked.size(), 1u);
  // The installation is still known from its record, so the delegate is asked, but it counts as
  // not running.
  EXPECT_FALSE(out.asked[0].existing.enabled);
  EXPECT_NE(lm::read_record(kId)->pid, other);

  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is running and its PID once it has ended.
  // Unlike a test signal, which also succeeds on an ended child not yet reaped, this tells the two
  // apart.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other program still runs";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}
