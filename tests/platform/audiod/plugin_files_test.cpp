// Where the daemon finds bundles and keeps a plug-in's storage.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <kavren/hal/plugin_host.h>

#include "plugin_folders.h"
#include "plugin_storage.h"

namespace kavren::audiod {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder per test keeps one test's files out of the next. Paths are built below
// root_, so the user's real plug-in and state folders stay untouched.
class PlugInFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kavren-audiod-files-XXXXXX";
    // mkdtemp fills in the X's in place, hence a writable array, copied to root_ only once the
    // call has succeeded.
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A host for the built bundle with what this storage holds.
  std::unique_ptr<hal::PlugInHost> host_with_storage() {
    hal::PlugInHost::Options options;
    options.private_copy = true;
    std::string error;
    auto host = hal::PlugInHost::open(KAVREN_AUDIO_BUNDLE, options, &error);
    EXPECT_TRUE(host) << error;
    // Loading comes before the host is handed out, so a test can ask stored() straight away.
    // Folder and name match those the tests write under.
    if (host) PlugInStorage(root_ + "/state", "test.bundle").load_into(*host);
    return host;
  }
  std::string root_;
};

TEST_F(PlugInFilesTest, BundlesComeFolderByFolderInNameOrder) {
  // create_directories makes a folder of each name, even notes.txt, so that one is left out for
  // its ending and not for being a file.
  for (const char* made : {"a/z.driver", "a/b.driver", "a/notes.txt", "b/c.driver"}) {
    fs::create_directories(fs::path(root_) / made);
  }
  std::ofstream(root_ + "/a/plain.driver");  // a file, not a bundle folder
  // The missing folder in the middle adds nothing and does not end the search. Names are sorted
  // within a folder only, so b/c.driver comes after a/z.driver.
  const std::vector<std::string> found = find_bundles({root_ + "/a", root_ + "/missing", root_ + "/b"});
  EXPECT_EQ(found, (std::vector<std::string>{root_ + "/a/b.driver", root_ + "/a/z.driver", root_ + "/b/c.driver"}));
}

TEST_F(PlugInFilesTest, FoldersFollowTheXdgVariables) {
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  EXPECT_EQ(plugin_folders().front(), root_ + "/data/kavren/audio-plugins");
  // The installed folder lies where an installation puts it beside this program's folder.
  EXPECT_EQ(plugin_folders().back(),
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / KAVREN_PLUGIN_FOLDER_FROM_BINDIR)
                .lexically_normal()
                .string());
  EXPECT_EQ(state_folder(), root_ + "/state/kavren");
  // A relative path is passed over, and the folder is then built from HOME, which is set here so
  // that the answer is known.
  setenv("XDG_STATE_HOME", "relative/ignored", 1);
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(state_folder(), root_ + "/.local/state/kavren");
}

TEST_F(PlugInFilesTest, StoredValuesReachTheNextHost) {
  {
    // The block ends the writer's life before the host is opened, so the values have to come from
    // what it left on disk.
    PlugInStorage storage(root_ + "/state", "test.bundle");
    storage.write("box acquired", core::Boolean::get(false));
    storage.write("count", core::Number::make(7).get());
    storage.write("name", core::String::make("Box").get());
    storage.write("gone", core::Number::make(1).get());
    // Writing null takes the key away again, so the 1 written just before must not reach the host.
    storage.write("gone", nullptr);
  }
  auto host = host_with_storage();
  ASSERT_TRUE(host);
  EXPECT_EQ(core::cast<core::Boolean>(host->stored("box acquired").get()), core::Boolean::get(false));
  EXPECT_EQ(core::cast<core::Number>(host->stored("count").get())->int64_value(), 7);
  EXPECT_EQ(core::cast<core::String>(host->stored("name").get())->utf8(), "Box");
  EXPECT_FALSE(host->stored("gone"));
}

TEST_F(PlugInFilesTest, UnreadableStorageLoadsNothing) {
  fs::create_directories(root_ + "/state");
  // The file is named after the bundle, with .storage.json added. Broken content costs the stored
  // values but not the host, which still opens.
  std::ofstream(root_ + "/state/test.bundle.storage.json") << "{ not json";
  auto host = host_with_storage();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->stored("box acquired"));
}

}  // namespace
}  // namespace kavren::audiod
