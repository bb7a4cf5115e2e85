// Plug-ins are loaded only from what nobody but the user or root can change: a copy of the built
// bundle in a folder of this test, with one thing about it changed per case, is loaded or refused
// with the reason, and a plug-in folder others can write is not searched at all.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <kavren/hal/plugin_host.h>
#include <kavren/hal/trusted_files.h>

#include "plugin_folders.h"

namespace kavren::audiod {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 65534;  // nobody: any user that is neither this one nor root

// Works on a copy of the built bundle, so modes, owners and links can be changed without touching
// the build. Tests with a table of cases call TearDown and SetUp themselves to start each case
// from a new copy.
class TrustedBundlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kavren-trusted-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    plugins_ = root_ + "/plugins";
    bundle_ = plugins_ + "/kavren_audio.driver";
    // The parent has to exist first: fs::copy creates the bundle's own folder but not the folders
    // above it.
    fs::create_directories(plugins_);
    fs::copy(KAVREN_AUDIO_BUNDLE, bundle_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  // What loading the bundle answers: "" when it loads, else the reason.
  static std::string load(const std::string& bundle) {
    std::string error;
    // The host is a temporary and is gone when the function returns, so one case leaves no open
    // host to the next.
    return hal::PlugInHost::open(bundle, &error) ? "" : error;
  }

  std::string root_, plugins_, bundle_;
};

// One row of the table: a single change to a fresh copy and the answer expected from loading it.
// The root is passed in because its name is random and differs for every case.
struct Case {
  const char* what;
  std::function<void(const std::string& root)> change;  // on the copy under root
  std::string refusal;  // with root for ROOT; empty when the bundle loads
};

// Replaces the first ROOT, enough because each refusal names one path. With
// /tmp/kavren-trusted-a1b2c3 as root, "refused: ROOT/open is writable by others" becomes "refused:
// /tmp/kavren-trusted-a1b2c3/open is writable by others". An empty text stays empty.
std::string with_root(std::string text, const std::string& root) {
  const size_t at = text.find("ROOT");
  return at == std::string::npos ? text : text.replace(at, 4, root);
}

// Sets exactly these bits and clears the rest, so the result does not depend on the umask or on
// the modes the build left.
void mode(const std::string& path, fs::perms perms) { fs::permissions(path, perms, fs::perm_options::replace); }

// Mode 0755: others may list and enter but not write. Cases add a single write bit to it, so that
// bit alone explains a refusal.
constexpr auto kFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
// Mode 0644, the same idea for plain files.
constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST_F(TrustedBundlesTest, WhatOthersCanWriteOrReplaceIsRefusedWithTheReason) {
  // The lambdas below hold this string by reference, so it must be declared before the table and
  // outlive the loop.
  const std::string bundle = "/plugins/kavren_audio.driver";
  // Two rows differ by the sticky bit. A folder of mode 0777 is refused, as others could swap what
  // lies in it; with the sticky bit they can add entries but not rename or remove the user's, so
  // the bundle loads.
  const std::vector<Case> cases = {
      {"as built", [](const std::string&) {}, ""},
      {"a folder on the way writable by others",
       [](const std::string& root) { mode(root, fs::perms::all); }, "refused: ROOT is writable by others"},
      {"the plug-in folder writable by others, sticky as /tmp",
       [](const std::string& root) { mode(root + "/plugins", fs::perms::all | fs::perms::sticky_bit); }, ""},
      {"the bundle folder writable by others",
       [&](const std::string& root) { mode(root + bundle, kFolder | fs::perms::others_write); },
       "refused: ROOT/plugins/kavren_audio.driver is writable by others"},
      {"the module's folder writable by others",
       [&](const std::string& root) { mode(root + bundle + "/Contents/MacOS", kFolder | fs::perms::others_write); },
       "refused: ROOT/plugins/kavren_audio.driver/Contents/MacOS is writable by others"},
      {"the module writable by others",
       [&](const std::string& root) { mode(root + bundle + "/Contents/MacOS/kavren_audio.so", kFile | fs::perms::others_write); },
       "refused: ROOT/plugins/kavren_audio.driver/Contents/MacOS/kavren_audio.so is writable by others"},
      {"the description writable by others",
       [&](const std::string& root) { mode(root + bundle + "/Contents/Info.json", kFile | fs::perms::others_write); },
       "refused: ROOT/plugins/kavren_audio.driver/Contents/Info.json is writable by others"},
      {"the module a link to a copy of itself",
       [&](const std::string& root) {
         // The link's target is the very same module inside the test's own folder, so being a link
         // is the one thing left to refuse. The bundle folder itself may be a link, as the last
         // row shows.
         const std::string module = root + bundle + "/Contents/MacOS/kavren_audio.so";
         fs::rename(module, root + "/elsewhere.so");
         fs::create_symlink(root + "/elsewhere.so", module);
       },
       "refused: ROOT/plugins/kavren_audio.driver/Contents/MacOS/kavren_audio.so is a symbolic link"},
      {"the bundle a link into a folder others can write",
       [&](const std::string& root) {
         // The folders behind the link are checked too: the refusal names the open folder, where
         // the bundle really lies, and not the link.
         fs::create_directory(root + "/open");
         mode(root + "/open", fs::perms::all);
         fs::rename(root + bundle, root + "/open/kavren_audio.driver");
         fs::create_directory_symlink(root + "/open/kavren_audio.driver", root + bundle);
       },
       "refused: ROOT/open is writable by others"},
      {"the bundle a link to a bundle in a folder of the user's",
       [&](const std::string& root) {
         // The relative target counts from the folder holding the link, so ../own seen from
         // plugins is own under the root.
         fs::create_directory(root + "/own");
         fs::rename(root + bundle, root + "/own/kavren_audio.driver");
         fs::create_directory_symlink("../own/kavren_audio.driver", root + bundle);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting over gives a new random root and changes bundle_ with it, so both are read only
    // after SetUp.
    TearDown();
    SetUp();
    c.change(root_);
    // The whole text is compared, so a refusal for the wrong path or reason fails just as an
    // unwanted load does.
    EXPECT_EQ(load(bundle_), with_root(c.refusal, root_));
  }
}

TEST_F(TrustedBundlesTest, APlugInFolderOthersCanWriteIsNotSearched) {
  // No sticky bit here, so others could replace the bundle. Capturing starts before the search
  // because the message is written during it.
  mode(plugins_, fs::perms::all);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(find_bundles({plugins_}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavren_audiod: skipping folder " + plugins_ + ": refused: " + plugins_ + " is writable by others\n");
  // With the mode put back the same bundle is found, which shows that the mode alone had hidden
  // it.
  mode(plugins_, kFolder);
  EXPECT_EQ(find_bundles({plugins_}), std::vector<std::string>{bundle_});
}

// Another owner can only be given by root.
TEST_F(TrustedBundlesTest, WhatAnotherUserOwnsOrItsGroupCanWriteIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // path is a bare pointer, in two rows into the string module, which therefore has to live as
  // long as the table.
  struct Owned {
    const char* path;  // under the test's folder
    uid_t user;
    gid_t group;
    fs::perms perms;
    const char* refusal;  // after the path; empty when the bundle loads
  };
  const std::string module = "/plugins/kavren_audio.driver/Contents/MacOS/kavren_audio.so";
  // The first two rows give nobody but the owner a write bit, so ownership alone is refused. The
  // last two both let the group write, and the group decides: 65534 is refused, 0 loads.
  const std::vector<Owned> cases = {
      {module.c_str(), kStranger, 0, kFile, " is owned by user 65534"},
      {"/plugins", kStranger, 0, kFolder, " is owned by user 65534"},
      {"/plugins/kavren_audio.driver/Contents", 0, kStranger, kFolder | fs::perms::group_write, " is writable by its group"},
      {module.c_str(), 0, 0, kFile | fs::perms::group_write, ""},  // root's own group, root alone in it
  };
  for (const Owned& c : cases) {
    SCOPED_TRACE(std::string(c.path) + c.refusal);
    TearDown();
    SetUp();
    const std::string path = root_ + c.path;
    ASSERT_EQ(chown(path.c_str(), c.user, c.group), 0) << std::strerror(errno);
    mode(path, c.perms);
    // The refusal is expected to name the changed entry itself, although the bundle is what was
    // asked for.
    EXPECT_EQ(load(bundle_), *c.refusal != '\0' ? "refused: " + path + c.refusal : "");
  }
}

}  // namespace
}  // namespace kavren::audiod
