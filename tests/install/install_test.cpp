// `cmake --install` of this build, staged with DESTDIR under one prefix and then moved to another
// path, used from there alone (installed_tree.h); and the user units it installs, as systemd reads
// them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "installed_tree.h"

namespace fs = std::filesystem;
using namespace kavren::test;

namespace {

class Installed : public InstalledTree {
 protected:
  void SetUp() override {
    // Staged for /opt/kavren under DESTDIR, then moved: nothing may depend on either path.
    const std::string stage = root_.path() + "/stage";
    const ProcessResult install = run_process({"/usr/bin/env", "DESTDIR=" + stage, KAVREN_CMAKE,
                                               "--install", KAVREN_BINARY_DIR, "--prefix", "/opt/kavren"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    prefix_ = root_.path() + "/moved/kavren";
    fs::create_directories(fs::path(prefix_).parent_path());
    fs::rename(stage + "/opt/kavren", prefix_);
    fs::remove_all(stage);
  }
};

class InstalledUnits : public InstalledTree {};

}  // namespace

TEST_F(Installed, EveryPieceIsInItsPlace) { expect_every_piece_in_place(); }

TEST_F(Installed, BinariesFindTheirLibrariesRelativeToThemselves) { expect_binaries_find_their_libraries(); }

TEST_F(Installed, ToolsRunFromThePrefix) { expect_tools_run(); }

TEST_F(Installed, GstreamerFindsTheElementAndItFindsItsTool) { expect_gstreamer_element_finds_its_tool(); }

TEST_F(Installed, ReadmeHostActivatesTheInstalledExtension) { expect_readme_host_activates_the_extension(); }

// The user units as installed for a prefix (their programs named by absolute path) pass
// `systemd-analyze verify` without a word: it loads them as the user's service manager would and
// checks every setting, every unit they name and that their programs are there to run.
TEST_F(InstalledUnits, PassSystemdAnalyzeVerify) {
  prefix_ = root_.path() + "/prefix";
  const ProcessResult install = run_process({"/usr/bin/env", "--unset=DESTDIR", KAVREN_CMAKE, "--install",
                                             KAVREN_BINARY_DIR, "--prefix", prefix_});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const std::string runtime = root_.path() + "/runtime";  // the manager it stands in for needs one
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  int units = 0;
  for (const auto& entry : fs::directory_iterator(prefix_ + "/lib/systemd/user")) {
    SCOPED_TRACE(entry.path().string());
    ++units;
    const ProcessResult verify = run_fresh({"/usr/bin/systemd-analyze", "--user", "verify", entry.path().string()},
                                           {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(verify.exit_code, 0);
    EXPECT_EQ(verify.out + verify.err, "") << "systemd-analyze has no remark";
  }
  EXPECT_EQ(units, 2);
}
