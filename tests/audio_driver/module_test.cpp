// The built plug-in as a file: its bundle folder and the one symbol its module exports; and the
// kavren_hal inspector run on it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <kavren/hal/plugin_host.h>
#include <kavren_ids.h>

namespace {

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  // The command goes through a shell, and only its standard output is captured. Callers therefore
  // quote paths and send error output away themselves where they expect it.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // The status -1 stands for a command that could not be started or did not exit normally. No real
  // exit status is negative, so it cannot be mistaken for one.
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> chunk;
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ModuleTest, BundleCarriesIdentifierFactoryAndIcon) {
  kavren::hal::BundleInfo info;
  std::string error;
  ASSERT_TRUE(kavren::hal::read_bundle_info(KAVREN_AUDIO_BUNDLE, &info, &error)) << error;
  EXPECT_EQ(info.identifier, kavren::kAudioDriverBundleId);
  // The check against the prefix also ties the shared constant itself to the common identifier
  // scheme.
  EXPECT_EQ(info.identifier, std::string(kavren::kIdPrefix) + ".audio");
  EXPECT_EQ(info.factory_name, "NullAudio_Create");
  EXPECT_EQ(run("test -f '" + info.folder + "/Contents/Resources/DeviceIcon.icns'").second, 0);
}

TEST(ModuleTest, ExportsOnlyTheFactory) {
  kavren::hal::BundleInfo info;
  std::string error;
  ASSERT_TRUE(kavren::hal::read_bundle_info(KAVREN_AUDIO_BUNDLE, &info, &error)) << error;
  // Symbols the module merely imports are left out by --defined-only, so the output lists what it
  // offers to others.
  const auto [symbols, status] = run("nm -D --defined-only '" + info.executable + "'");
  ASSERT_EQ(status, 0);
  // One line per defined dynamic symbol: "address type name".
  EXPECT_EQ(symbols.substr(symbols.find(' ')), " T NullAudio_Create\n") << symbols;
}

TEST(ModuleTest, InspectorPrintsTheTreeAPropertyAndALoopbackCheck) {
  // Each run is a new process with its own driver, while commands joined by "then" act on the same
  // one. State set in one run does not reach the next.
  const std::string tool = std::string(KAVREN_HAL_TOOL) + " " + KAVREN_AUDIO_BUNDLE;
  const auto [tree, tree_status] = run(tool + " tree");
  EXPECT_EQ(tree_status, 0);
  EXPECT_NE(tree.find("1 'aplg' owner 0\n"), std::string::npos) << tree;
  // The indentation grows by two spaces for each level of ownership: 3 sits below 1, and 12 below
  // 3.
  EXPECT_NE(tree.find("  3 'adev' \"KAVREN 麦克风\" owner 1\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("    12 'dest' owner 3\n"), std::string::npos) << tree;

  // A rate range takes 16 bytes, so a room of 24 holds one whole range. The answer is cut to 16
  // bytes instead of failing.
  const auto [rates, rates_status] = run(tool + " get 3 nsr# --room 24 then get 3 srnd --scope outp");
  EXPECT_EQ(rates_status, 0);
  EXPECT_NE(rates.find("value (16 bytes): [[44100, 44100]]"), std::string::npos) << rates;
  EXPECT_NE(rates.find("labels 1 2"), std::string::npos) << rates;

  // The room is one byte short of an 8-byte reference, which gives a size error and exit status 1.
  const auto [failed, failed_status] = run(tool + " get 2 buid --room 7");
  EXPECT_EQ(failed_status, 1);
  EXPECT_NE(failed.find("status: '!siz'"), std::string::npos) << failed;

  // Giving up the box empties the device list, which is why the second command gets 0 bytes. The
  // third converts the scalar 0.5 to -70.5 decibels.
  const auto [set, set_status] = run(tool + " set 2 bxon 0 then get 1 dev# then get 9 lcsd --input 0.5");
  EXPECT_EQ(set_status, 0);
  EXPECT_NE(set.find("notified: object 2: 'bxon' 'bdv#'"), std::string::npos) << set;
  EXPECT_NE(set.find("value (0 bytes): []"), std::string::npos) << set;
  EXPECT_NE(set.find("value (4 bytes): -70.5"), std::string::npos) << set;

  const auto [loop, loop_status] = run(tool + " loopback --frames 512 --cycles 40");
  EXPECT_EQ(loop_status, 0);
  EXPECT_NE(loop.find("matched"), std::string::npos) << loop;

  // The tool answers an unknown command with status 2 and a bundle it cannot open with status 3,
  // both distinct from the 1 of a failed property call.
  EXPECT_EQ(run(tool + " frobnicate 2>/dev/null").second, 2);
  EXPECT_EQ(run(std::string(KAVREN_HAL_TOOL) + " /nonexistent tree 2>/dev/null").second, 3);
}

}  // namespace
