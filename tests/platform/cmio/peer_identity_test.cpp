// Which program a peer is: the trusted-clients list against the file a process runs.
#include "peer_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace camera = kavren::cmio::pipewire;

namespace {

class PeerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kavren-peer-" + std::to_string(getpid()));
    fs::create_directories(folder_ / "bin");
    std::ofstream(folder_ / "bin" / "tool") << "tool";
    std::ofstream(folder_ / "other") << "other";
    fs::copy_file(folder_ / "bin" / "tool", folder_ / "copy-of-tool");
    fs::create_hard_link(folder_ / "bin" / "tool", folder_ / "same-tool");
  }
  void TearDown() override { fs::remove_all(folder_); }
  void list(const std::string& text) { std::ofstream(folder_ / camera::kTrustedClientsFile) << text; }
  std::string identify(const fs::path& file) {
    return camera::signing_identifier_of_file(file.string(), camera::read_trusted_clients(folder_.string()));
  }
  fs::path folder_;
};

// A listed file is known by its device and inode, so a hard link to it is the same program and a
// copy of it is not; a relative path is taken from the list's folder.
TEST_F(PeerIdentity, AListedProgramIsKnownByItsFileNotItsName) {
  list("# trusted\n\ncom.kavren.client.cam bin/tool\norg.example.gone /no/such/file\n");
  EXPECT_EQ(identify(folder_ / "bin" / "tool"), "com.kavren.client.cam");
  EXPECT_EQ(identify(folder_ / "same-tool"), "com.kavren.client.cam");
  EXPECT_EQ(identify(folder_ / "copy-of-tool"), "");
  EXPECT_EQ(identify(folder_ / "other"), "");
  EXPECT_EQ(identify(folder_ / "missing"), "");
  EXPECT_EQ(camera::read_trusted_clients(folder_.string()).size(), 1u);
}

TEST_F(PeerIdentity, AnAbsolutePathAndARunningProcessExecutable) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  list("org.example.test " + self.string() + "\n");
  EXPECT_EQ(identify("/proc/self/exe"), "org.example.test");
  EXPECT_EQ(identify("/proc/" + std::to_string(getpid()) + "/exe"), "org.example.test");
}

TEST_F(PeerIdentity, NoListMeansNoSigningIdentifier) {
  EXPECT_TRUE(camera::read_trusted_clients(folder_.string()).empty());
  EXPECT_EQ(identify(folder_ / "bin" / "tool"), "");
  EXPECT_EQ(camera::signing_identifier_of_process(0), "");
}

}  // namespace
