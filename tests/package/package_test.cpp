// The Debian packages made from this build (the package_build test): what each holds and asks
// for, and the system installed from them by dpkg into a scratch root (its own database, the
// maintainer scripts run without chroot, so nothing of the machine is touched), used from there
// with the same checks as a `cmake --install` tree, the camera road and the microphone road run
// from the packaged files, and purged without a trace.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "installed_tree.h"
#include "kavren_ids.h"

namespace fs = std::filesystem;
using namespace kavren::test;
using Files = std::set<std::string>;

namespace {

const std::string kDebs = KAVREN_DEB_DIR;
const std::string kExtensionId = kavren::kCameraExtensionBundleId;
const char* const kPackages[] = {"kavren", "libkavren-sysext1", "libkavren-sysext-dev"};

std::string deb_of(const std::string& package) {
  for (const auto& entry : fs::directory_iterator(kDebs)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(package + "_", 0) == 0 && entry.path().extension() == ".deb") return entry.path().string();
  }
  ADD_FAILURE() << "no package " << package << " in " << kDebs;
  return kDebs + "/" + package + ".deb";
}

// The files and links a package holds, as dpkg-deb lists them (folders left out).
Files contents(const std::string& package) {
  const ProcessResult listed = run_process({"/usr/bin/dpkg-deb", "--contents", deb_of(package)});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  Files files;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == 'd') continue;
    std::string path = line.substr(line.find(" ./") + 2);
    path = path.substr(0, path.find(" -> "));
    files.insert(path);
  }
  return files;
}

// The architecture's folder name under /usr/lib (x86_64-linux-gnu, ...).
std::string multiarch() {
  std::string out = run_process({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string field(const std::string& package, const std::string& name) {
  return run_process({"/usr/bin/dpkg-deb", "--field", deb_of(package), name}).out;
}

ProcessResult dpkg(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> cmd = {"/usr/bin/dpkg", "--root=" + root, "--log=/dev/null", "--force-not-root",
                                  "--force-script-chrootless", "--force-depends"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_process(cmd);
}

// A fresh folder of this test's own (other checkouts may run the same tests at once).
std::string scratch_folder() {
  std::string templ = (fs::temp_directory_path() / "kavren-package-XXXXXX").string();
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

// Everything under a folder, relative to it.
Files tree(const std::string& root) {
  Files out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

// The packages installed by dpkg into a scratch root with a database of its own.
class Packaged : public InstalledTree {
 protected:
  void SetUp() override {
    dpkg_root_ = root_.path() + "/root";
    for (const char* folder : {"info", "updates", "triggers"}) {
      fs::create_directories(dpkg_root_ + "/var/lib/dpkg/" + folder);
    }
    std::ofstream(dpkg_root_ + "/var/lib/dpkg/status");
    std::ofstream(dpkg_root_ + "/var/lib/dpkg/available");
    std::vector<std::string> install = {"--install"};
    for (const char* package : kPackages) install.push_back(deb_of(package));
    const ProcessResult installed = dpkg(dpkg_root_, install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    prefix_ = dpkg_root_ + "/usr";
  }

  std::string dpkg_root_;
};

}  // namespace

// Each package holds its part of the system and nothing else: every program, the extension's
// folder, the plug-in bundle and the user units with their preset; the versioned library with the
// platform library it needs; the header, the link and the .pc.
TEST(PackageContents, EachPackageHoldsItsPart) {
  const std::string ext = "/usr/libexec/kavren/extensions/" + kExtensionId + "/";
  const std::string bundle = "/usr/lib/kavren/audio-plugins/kavren_audio.driver/Contents/";
  const auto docs = [](const std::string& package) {
    return Files{"/usr/share/doc/" + package + "/changelog.gz", "/usr/share/doc/" + package + "/copyright"};
  };
  const struct {
    const char* package;
    Files files;
  } cases[] = {
      {"kavren",
       {"/usr/bin/kavren_cam", "/usr/bin/kavren_hal", "/usr/bin/kavren_audiod", "/usr/bin/kavren_publish",
        "/usr/bin/kavren_view", "/usr/bin/kavren_demo_host", "/usr/bin/kavren_wave_compare",
        ext + "kavren_camera_extension", ext + "extension.info", ext + "trusted-clients",
        bundle + "Info.json", bundle + "MacOS/kavren_audio.so", bundle + "Resources/DeviceIcon.icns",
        "/usr/lib/systemd/user/kavren-audiod.service", "/usr/lib/systemd/user/" + kExtensionId + ".service",
        "/usr/lib/systemd/user-preset/80-kavren.preset", "/usr/lib/gstreamer-1.0/libgstkavren.so",
        "/usr/lib/" + multiarch() + "/gstreamer-1.0/libgstkavren.so"}},
      {"libkavren-sysext1",
       {"/usr/lib/libkavren_sysext.so.1", "/usr/lib/libkavren_sysext.so.1.0",
        "/usr/lib/kavren/libkavren_platform_core.so"}},
      {"libkavren-sysext-dev",
       {"/usr/include/kavren_sysext.h", "/usr/lib/libkavren_sysext.so", "/usr/lib/pkgconfig/kavren-sysext.pc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    Files expected = c.files;
    expected.merge(docs(c.package));
    EXPECT_EQ(contents(c.package), expected);
  }
}

// PipeWire and WirePlumber are needed, pipewire-pulse recommended; the libraries' packages are
// found by the tools from what the binaries link; the library and its development files go
// together at one version.
TEST(PackageContents, DependenciesAreDeclaredAndComputed) {
  const std::string depends = field("kavren", "Depends");
  for (const char* needed : {"libkavren-sysext1 (= ", "pipewire,", "wireplumber,", "libpipewire-0.3-0 (>= ",
                             "libstdc++6 (>= ", "libc6 (>= "}) {
    EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
  }
  EXPECT_EQ(field("kavren", "Recommends"), "pipewire-pulse\n");
  EXPECT_NE(field("libkavren-sysext1", "Depends").find("libsystemd0 (>= "), std::string::npos);
  EXPECT_EQ(field("libkavren-sysext-dev", "Depends").rfind("libkavren-sysext1 (= ", 0), 0u);
}

// The user units are enabled for every user when the package is configured, and forgotten when
// it is purged.
TEST(PackageContents, MaintainerScriptsEnableTheUserUnitsAndPurgeForgetsThem) {
  const std::string control = scratch_folder() + "/control";
  ASSERT_EQ(run_process({"/usr/bin/dpkg-deb", "--control", deb_of("kavren"), control}).exit_code, 0);
  const std::string postinst = read_text_file(control + "/postinst");
  const std::string postrm = read_text_file(control + "/postrm");
  fs::remove_all(fs::path(control).parent_path());
  for (const std::string& unit : {std::string("kavren-audiod.service"), kExtensionId + ".service"}) {
    EXPECT_NE(postinst.find("deb-systemd-helper --user enable '" + unit + "'"), std::string::npos) << postinst;
    EXPECT_NE(postrm.find("deb-systemd-helper --user purge"), std::string::npos) << postrm;
    EXPECT_NE(postrm.find("'" + unit + "'"), std::string::npos) << postrm;
  }
}

TEST(PackageContents, NothingRefersToTheBuildTree) {
  const std::string root = scratch_folder();
  for (const char* package : kPackages) {
    ASSERT_EQ(run_process({"/usr/bin/dpkg-deb", "--extract", deb_of(package), root}).exit_code, 0);
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(KAVREN_BINARY_DIR), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(KAVREN_SOURCE_DIR "/"), std::string::npos) << entry.path();
  }
  fs::remove_all(root);
}

TEST_F(Packaged, EveryPieceIsInItsPlace) { expect_every_piece_in_place(); }

TEST_F(Packaged, BinariesFindTheirLibrariesRelativeToThemselves) { expect_binaries_find_their_libraries(); }

TEST_F(Packaged, ToolsRunFromWhereThePackagePutThem) { expect_tools_run(); }

// GStreamer finds the element in its own folder, and the element the tool beside the programs.
TEST_F(Packaged, GstreamerFindsTheElementWhereItLooksForPlugIns) {
  expect_gstreamer_element_finds_its_tool("/lib/" + multiarch() + "/gstreamer-1.0");
}

TEST_F(Packaged, ReadmeHostBuiltWithTheDevelopmentPackageActivatesTheExtension) {
  expect_readme_host_activates_the_extension();
}

// The units name the programs where the package puts them.
TEST_F(Packaged, UserUnitsRunTheInstalledPrograms) {
  for (const std::string& unit : {std::string("kavren-audiod.service"), kExtensionId + ".service"}) {
    const std::string text = read_text_file(prefix_ + "/lib/systemd/user/" + unit);
    const size_t at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string program = text.substr(at + 11, text.find('\n', at + 1) - at - 11);
    EXPECT_EQ(program.rfind("/usr/", 0), 0u) << program;
    const fs::path installed = dpkg_root_ + program;
    EXPECT_TRUE(fs::is_regular_file(installed)) << program;
    EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
}

// The demo's stages in their short form, from the packaged files: the host activates the packaged
// camera extension, feeds it and a viewer receives the pictures; kavren_audiod serves the packaged
// plug-in and what is played comes back unchanged. On a private PipeWire.
TEST_F(Packaged, CameraAndMicrophoneRoadsRunFromThePackagedFiles) {
  const std::string out = root_.path() + "/demo";
  const ProcessResult demo = run_process(
      {KAVREN_SOURCE_DIR "/host/demo/demo.sh", "--short", "--private", "--prefix", prefix_, "--out", out});
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  // Its closing table: a line per stage, "<stage> <result> <details>".
  for (const std::string stage : {"camera-landscape", "camera-portrait", "microphone"}) {
    std::istringstream lines(demo.out);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      if (words >> first && first == stage) words >> result;
    }
    EXPECT_EQ(result, "ok") << stage << "\n" << demo.out;
  }
}

TEST_F(Packaged, PurgeLeavesNothingBehind) {
  ASSERT_EQ(run_fresh({prefix_ + "/bin/kavren_cam", "version"}).exit_code, 0);
  const ProcessResult purged = dpkg(dpkg_root_, {"--purge", "kavren", "libkavren-sysext-dev", "libkavren-sysext1"});
  ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
  Files left;
  for (const std::string& path : tree(dpkg_root_)) {
    if (path.rfind("var/lib/dpkg", 0) != 0) left.insert(path);
  }
  EXPECT_EQ(left, (Files{"var", "var/lib"})) << "only the scratch root's own database";
}
