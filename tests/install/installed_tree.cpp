/*
 * Checks an installed tree by using it from its prefix: looking for its files, running its
 * programs, loading its GStreamer element and building a C program against its library. A fixture
 * derived from InstalledTree sets prefix_ before it calls an expect_ method, and root_ holds
 * whatever the checks write themselves. Programs of the tree are started through run_fresh, whose
 * nearly empty environment keeps the caller's settings from standing in for something the tree
 * lacks. The activation check goes furthest: it takes the example from the documentation, compiles
 * and runs it, then reads the record that was left.
 */
#include "installed_tree.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "kavren/sysext/linux_extensions.h"
#include "kavren_ids.h"
#include "sanitizer_env.h"

namespace fs = std::filesystem;
namespace lm = kavren::sysext::linux_manager;

namespace kavren::test {

namespace {

// Serves as the extension's folder name, its unit's name and the argument given to the example
// host.
const std::string kExtensionId = kavren::kCameraExtensionBundleId;

// Splits at whitespace, a run of it counting as one gap. Empty text gives no words, so empty
// compiler flags add no empty argument. Quotes have no special meaning.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The documented C example of the activation library, as docs/programs.md shows it.
std::string documented_host_example() {
  const std::string text = read_text_file(KAVREN_SOURCE_DIR "/docs/programs.md");
  const size_t section = text.find("## The activation library");
  // Starts at the section's heading, so C examples earlier in the document are passed over.
  const size_t begin = text.find("```c\n", section);
  const size_t end = text.find("\n```", begin + 5);
  // All three are checked before the text is cut out: if the opening fence is missing, begin + 5
  // wraps round to a small number, and the search for the end may still succeed.
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  // The 5 is the length of the opening fence with its newline. The newline before the closing
  // fence belongs to the search text, so it is put back here.
  return text.substr(begin + 5, end - begin - 5) + "\n";
}

bool is_elf(const fs::path& file) {
  // Zeros remain when the file is shorter than four bytes or cannot be opened, and then it does
  // not match.
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, 4);
  // The literal is in two parts because E is a hexadecimal digit and would otherwise be read as
  // part of the escape.
  return std::string(magic, 4) == "\x7f" "ELF";
}

}  // namespace

// run_fresh names this folder as HOME, so it has to exist before the first program runs.
InstalledTree::InstalledTree() { fs::create_directories(root_.path() + "/home"); }

ProcessResult InstalledTree::run_fresh(std::vector<std::string> argv, std::vector<std::string> extra) const {
  // env -i drops everything not listed here or below. LD_LIBRARY_PATH is among what is dropped, so
  // libraries must be found through the binaries' own run paths.
  std::vector<std::string> cmd = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + root_.path() + "/home"};
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set stays unset; passing it on as empty could mean something else to
    // the program.
    if (const char* value = std::getenv(name)) cmd.push_back(std::string(name) + "=" + value);
  }
  // These follow the inherited variables because env applies assignments in order, so an extra one
  // replaces the caller's value.
  cmd.insert(cmd.end(), extra.begin(), extra.end());
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return run_process(cmd);
}

void InstalledTree::expect_every_piece_in_place() const {
  const std::string ext = "/libexec/kavren/extensions/" + kExtensionId + "/";
  const std::string bundle = "/lib/kavren/audio-plugins/kavren_audio.driver/Contents/";
  const std::string units = "/lib/systemd/user/";
  for (const std::string& file : std::vector<std::string>{
           "/bin/kavren_cam", "/bin/kavren_hal", "/bin/kavren_audiod", "/bin/kavren_publish", "/bin/kavren_view",
           "/bin/kavren_demo_host", "/bin/kavren_wave_compare", "/lib/kavren/libkavren_platform_core.so",
           "/lib/libkavren_sysext.so.1", "/lib/libkavren_sysext.so", "/include/kavren_sysext.h",
           "/lib/pkgconfig/kavren-sysext.pc", ext + "kavren_camera_extension", ext + "extension.info",
           ext + "trusted-clients", bundle + "Info.json", bundle + "MacOS/kavren_audio.so",
           bundle + "Resources/DeviceIcon.icns", "/lib/gstreamer-1.0/libgstkavren.so", units + "kavren-audiod.service",
           units + kExtensionId + ".service", "/lib/systemd/user-preset/80-kavren.preset"}) {
    // Symbolic links are followed, so a library's unversioned name may be a link, but a dangling
    // one fails.
    EXPECT_TRUE(fs::is_regular_file(prefix_ + file)) << file;
  }
  // The folder is passed without the slash that ext ends with.
  const auto identity = lm::read_extension_folder(prefix_ + ext.substr(0, ext.size() - 1), kExtensionId);
  ASSERT_TRUE(identity) << "the installed identity file names its program";
  EXPECT_EQ(identity->program, prefix_ + ext + "kavren_camera_extension");
  // The camera tool installed beside the extension is the one program that may feed it.
  std::istringstream trusted(read_text_file(prefix_ + ext + "trusted-clients"));
  std::string signing_id, tool;
  // Reads the first two words of the file: the client's signing identifier, then its program as a
  // path relative to the extension's folder.
  trusted >> signing_id >> tool;
  EXPECT_EQ(signing_id, KAVREN_ID_PREFIX ".client.cam");
  std::error_code ec;
  // Compares the files themselves, so a path with parent steps or through a link still matches.
  // With the error code, a missing file gives false instead of an exception.
  EXPECT_TRUE(fs::equivalent(prefix_ + ext + tool, prefix_ + "/bin/kavren_cam", ec)) << tool;
  const std::string preset = read_text_file(prefix_ + "/lib/systemd/user-preset/80-kavren.preset");
  for (const std::string& unit : std::vector<std::string>{"kavren-audiod.service", kExtensionId + ".service"}) {
    // The newlines on both sides demand the whole line, so a commented-out entry or a longer unit
    // name does not count.
    EXPECT_NE(preset.find("\nenable " + unit + "\n"), std::string::npos) << preset;
  }
}

void InstalledTree::expect_gstreamer_element_finds_its_tool(const std::string& plugin_folder) const {
  const std::string inspect = find_program("gst-inspect-1.0");
  ASSERT_FALSE(inspect.empty()) << "gst-inspect-1.0 (gstreamer1.0-tools) is not installed";
  std::vector<std::string> env = {"GST_PLUGIN_PATH=" + prefix_ + plugin_folder,
                                  "GST_REGISTRY=" + root_.path() + "/gst-registry.bin"};
  // An instrumented plugin loaded into a program built without sanitizers needs their runtime
  // loaded first.
  for (const auto& e : sanitizer_preload_env()) env.push_back(e);
  const ProcessResult shown = run_fresh({inspect, "kavrensink"}, env);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The default shown must lie under the current prefix, so a path fixed at build time would fail
  // once the tree has moved.
  EXPECT_NE(shown.out.find("Default: \"" + prefix_ + "/bin/kavren_cam\""), std::string::npos) << shown.out;
}

void InstalledTree::expect_binaries_find_their_libraries() const {
  int binaries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    if (!entry.is_regular_file() || !is_elf(entry.path())) continue;
    ++binaries;
    const std::string file = entry.path().string();
    SCOPED_TRACE(file);
    const ProcessResult dynamic = run_process({"/usr/bin/readelf", "-d", "-W", file});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    std::istringstream lines(dynamic.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
      // Takes what readelf prints between the brackets: from "Library runpath: [$ORIGIN/../lib]"
      // it keeps "$ORIGIN/../lib".
      const std::string paths = line.substr(line.find('[') + 1, line.rfind(']') - line.find('[') - 1);
      std::istringstream each(paths);
      for (std::string path; std::getline(each, path, ':');) {
        // rfind with position 0 tests the beginning of the string. An empty entry between two
        // colons fails as well.
        EXPECT_EQ(path.rfind("$ORIGIN", 0), 0u) << "run path " << path;
      }
      EXPECT_EQ(line.find(KAVREN_BINARY_DIR), std::string::npos) << line;
    }
    const ProcessResult ldd = run_fresh({"/usr/bin/ldd", file});
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
  }
  // Keeps the test from passing because the walk found few binaries or none.
  EXPECT_GE(binaries, 10);
}

void InstalledTree::expect_tools_run() const {
  const ProcessResult version = run_fresh({prefix_ + "/bin/kavren_cam", "version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "kavren_cam 1\n");

  const ProcessResult tree =
      run_fresh({prefix_ + "/bin/kavren_hal", prefix_ + "/lib/kavren/audio-plugins/kavren_audio.driver", "tree"});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  // The device name must come through the plugin and the tool as unchanged UTF-8.
  EXPECT_NE(tree.out.find("\"KAVREN 麦克风\""), std::string::npos) << tree.out;
}

void InstalledTree::expect_readme_host_activates_the_extension() {
  // Created here because the other checks do not use it; as a member it outlives this method.
  pw_.emplace();
  ASSERT_TRUE(pw_->ok()) << pw_->error();
  const std::string source = root_.path() + "/host.c", host = root_.path() + "/host";
  const std::string example = documented_host_example();
  // An empty result, from a renamed section for instance, fails here with a clear message and not
  // later in the compiler.
  ASSERT_NE(example.find("sx_activate"), std::string::npos) << "the documented C example";
  std::ofstream(source) << example;

  const std::string pc_path = "PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig";
  const ProcessResult flags = run_fresh({"/usr/bin/pkg-config", "--cflags", "--libs", "kavren-sysext"}, {pc_path});
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  const ProcessResult libdir = run_fresh({"/usr/bin/pkg-config", "--variable=libdir", "kavren-sysext"}, {pc_path});
  std::vector<std::string> compile = {KAVREN_C_COMPILER};
  for (const std::string& w : words(KAVREN_C_FLAGS)) compile.push_back(w);  // sanitizers, if any
  compile.insert(compile.end(), {source, "-o", host});
  // The libraries follow the source file, since a linker may drop a library named before anything
  // needs it.
  for (const std::string& w : words(flags.out)) compile.push_back(w);
  // The prefix is not on the loader's default path, so the host gets the library folder as its run
  // path. at(0) throws if pkg-config printed nothing.
  compile.push_back("-Wl,-rpath," + words(libdir.out).at(0));
  const ProcessResult built = run_fresh(compile);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  const ProcessResult ran = run_fresh({host, kExtensionId});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "state 3 (active), error 0\ninstalled 1, enabled 1, awaiting approval 0, version 1\n")
      << ran.err;

  const auto record = lm::read_record(kExtensionId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extension.program,
            prefix_ + "/libexec/kavren/extensions/" + kExtensionId + "/kavren_camera_extension");
  // The host has already exited by now, so the extension must keep running without the program
  // that activated it.
  EXPECT_TRUE(lm::is_running(*record)) << read_text_file(lm::log_path(kExtensionId));
}

}  // namespace kavren::test
