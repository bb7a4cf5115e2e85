// The Linux manager with the user's service manager: which way it starts an extension (its user
// unit, or the program detached), and what it asks of the service manager and makes of its
// answers, against a scripted stand-in of org.freedesktop.systemd1 on a private bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "linux_manager_fixture.h"
#include "scripted_systemd.h"

namespace fs = std::filesystem;
using namespace kavren::test;
using Start = ScriptedSystemd::Start;
using Calls = std::vector<std::string>;

namespace {

const std::string kUnit = kId + ".service";

class ServiceManagerPath : public LinuxManager {
 protected:
  void SetUp() override {
    folder_ = install();
    program_ = folder_ + "/sysext_test_extension";
  }
  // The service manager for one case; reset() ends it.
  ScriptedSystemd& systemd(bool serve = true) {
    systemd_.reset();
    systemd_.emplace(serve);
    EXPECT_EQ(systemd_->error(), "");
    return *systemd_;
  }
  ScriptedSystemd::Unit unit(Start start = Start::kReady, int code = 0) const {
    return {program_, start, code, 4242};
  }

  std::string folder_, program_;
  std::optional<ScriptedSystemd> systemd_;
};

}  // namespace

TEST_F(ServiceManagerPath, TheUnitIsUsedOnlyWhenTheServiceManagerRunsTheExtensionsProgramWithIt) {
  const struct {
    const char* name;
    bool serve;
    std::optional<std::string> unit_program;  // none: no unit file
    bool through_unit;
  } cases[] = {
      {"a bus without a service manager", false, std::nullopt, false},
      {"no unit for the extension", true, std::nullopt, false},
      {"a unit that runs another program", true, "/bin/sleep", false},
      {"a unit that runs the extension's program", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystemd& sd = systemd(c.serve);
    if (c.unit_program) {
      ScriptedSystemd::Unit u = unit();
      if (!c.unit_program->empty()) u.program = *c.unit_program;
      sd.add_unit(kUnit, u);
    }
    const size_t started_before = started_pids().size();

    const Outcome out = activate(kId);
    ASSERT_TRUE(out.answer.finished) << out.answer.error.value_or(ks::Error{}).localized_description.value_or("");
    EXPECT_EQ(out.answer.result, ks::kResultCompleted);
    const auto record = lm::read_record(kId);
    ASSERT_TRUE(record);
    if (c.through_unit) {
      EXPECT_EQ(record->unit, kUnit);
      EXPECT_EQ(record->pid, 4242) << "the unit's main process";
      EXPECT_EQ(started_pids().size(), started_before) << "nothing started detached";
      EXPECT_EQ(sd.calls(), (Calls{"StartUnit " + kUnit + " replace", "EnableUnitFiles " + kUnit}));
    } else {
      EXPECT_EQ(record->unit, "");
      EXPECT_EQ(started_pids().size(), started_before + 1) << "started detached";
      EXPECT_TRUE(lm::is_running(*record));
      EXPECT_EQ(sd.calls(), Calls{});
      lm::stop(*record);
    }
    fs::remove(lm::record_path(kId));
  }
}

// Running is read from the unit: enabled while the service manager says it runs; an activation
// that keeps the same version starts it again when it does not.
TEST_F(ServiceManagerPath, RunningIsTheUnitsState) {
  ScriptedSystemd& sd = systemd();
  sd.add_unit(kUnit, unit());
  ASSERT_TRUE(activate(kId).answer.finished);
  auto props = query(kId).answer.properties;
  ASSERT_TRUE(props && props->size() == 1u);
  EXPECT_TRUE((*props)[0].enabled);

  sd.set_running(kUnit, false);
  props = query(kId).answer.properties;
  ASSERT_TRUE(props && props->size() == 1u);
  EXPECT_FALSE((*props)[0].enabled);
  EXPECT_EQ((*props)[0].bundle_version, "1") << "still installed";

  const Outcome kept = activate(kId, ks::ReplacementAction::kCancel);
  ASSERT_EQ(kept.asked.size(), 1u);
  EXPECT_FALSE(kept.asked[0].existing.enabled);
  ASSERT_TRUE(kept.answer.error);
  EXPECT_EQ(kept.answer.error->code, ks::kErrorRequestCanceled);
  EXPECT_TRUE(query(kId).answer.properties.value()[0].enabled);
  const Calls start = {"StartUnit " + kUnit + " replace", "EnableUnitFiles " + kUnit};
  Calls twice = start;
  twice.insert(twice.end(), start.begin(), start.end());
  EXPECT_EQ(sd.calls(), twice);

  const Outcome again = activate(kId, ks::ReplacementAction::kCancel);
  EXPECT_EQ(again.answer.error.value_or(ks::Error{}).code, ks::kErrorRequestCanceled);
  EXPECT_EQ(sd.calls(), twice) << "a unit that runs is left as it is";
}

// The way is chosen at each start: an extension started detached while no service manager
// answered runs as its unit once it has to be started again and one does.
TEST_F(ServiceManagerPath, ExtensionStartedDetachedMovesToItsUnitAtItsNextStart) {
  systemd(false);
  ASSERT_TRUE(activate(kId).answer.finished);
  const auto detached = lm::read_record(kId);
  ASSERT_TRUE(detached && detached->unit.empty());
  lm::stop(*detached);

  ScriptedSystemd& sd = systemd();
  sd.add_unit(kUnit, unit());
  const Outcome kept = activate(kId, ks::ReplacementAction::kCancel);
  EXPECT_EQ(kept.answer.error.value_or(ks::Error{}).code, ks::kErrorRequestCanceled);
  EXPECT_EQ(sd.calls(), (Calls{"StartUnit " + kUnit + " replace", "EnableUnitFiles " + kUnit}));
  EXPECT_EQ(lm::read_record(kId)->unit, kUnit);
}

// A unit whose start does not leave the program running fails the request with code 1 and how
// it ended, is stopped (no restart behind the host's back), is not enabled, and nothing is
// recorded.
TEST_F(ServiceManagerPath, UnitThatDoesNotStartFailsSaysWhyAndIsStopped) {
  const std::string journal = "; its output is in the user's journal: journalctl --user -u " + kUnit;
  const struct {
    Start start;
    int code;
    std::string says;
  } cases[] = {
      {Start::kExit, 3, "exited with status 3 before it was ready"},
      {Start::kSignal, 11, "was ended by signal 11 (SIGSEGV) before it was ready"},
      {Start::kTimeout, 0, "was not ready within 10 s and was stopped (it was ended by signal 15 (SIGTERM))"},
      {Start::kDependency, 0, "did not start: its start job ended with \"dependency\" and the unit is inactive (dead)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ScriptedSystemd& sd = systemd();
    sd.add_unit(kUnit, unit(c.start, c.code));
    const Outcome out = activate(kId);
    ASSERT_TRUE(out.answer.error);
    EXPECT_EQ(out.answer.error->code, ks::kErrorUnknown);
    EXPECT_EQ(out.answer.error->localized_description, "extension \"" + kId + "\" " + c.says + journal);
    EXPECT_EQ(sd.calls(), (Calls{"StartUnit " + kUnit + " replace", "StopUnit " + kUnit + " replace"}));
    EXPECT_FALSE(fs::exists(lm::record_path(kId)));
    EXPECT_TRUE(query(kId).answer.properties.value_or(std::vector<ks::ExtensionProperties>{1}).empty());
  }
}

TEST_F(ServiceManagerPath, ReplacementStopsTheUnitAndStartsItAgain) {
  ScriptedSystemd& sd = systemd();
  sd.add_unit(kUnit, unit());
  ASSERT_TRUE(activate(kId).answer.finished);
  set_identity(folder_, identity(kId, "2"));

  const Outcome out = activate(kId, ks::ReplacementAction::kReplace);
  EXPECT_TRUE(out.answer.finished);
  ASSERT_EQ(out.asked.size(), 1u);
  EXPECT_TRUE(out.asked[0].existing.enabled);
  EXPECT_EQ(out.asked[0].replacement.bundle_version, "2");
  EXPECT_EQ(sd.calls(), (Calls{"StartUnit " + kUnit + " replace", "EnableUnitFiles " + kUnit,
                               "StopUnit " + kUnit + " replace", "StartUnit " + kUnit + " replace",
                               "EnableUnitFiles " + kUnit}));
  EXPECT_EQ(lm::read_record(kId)->extension.bundle_version, "2");
}
