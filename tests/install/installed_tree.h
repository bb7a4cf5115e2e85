// An installed KAVREN tree used from where it lies, the way a user would: programs run with a
// fresh environment, a host built from the documented example with pkg-config activates the
// installed camera extension, and no installed binary reaches back into the build tree. The checks
// serve every way the system is installed (cmake --install moved elsewhere, the Debian packages);
// a test's SetUp installs the tree and sets prefix_.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipewire_instance.h"
#include "process.h"
#include "sysext_temp_root.h"

namespace kavren::test {

class InstalledTree : public ::testing::Test {
 protected:
  InstalledTree();

  // Runs a program with only this environment: no library path, nothing of the build.
  ProcessResult run_fresh(std::vector<std::string> argv, std::vector<std::string> extra = {}) const;

  // Every program, library, header, the extension's folder, the plug-in bundle, the user units
  // and their preset are where they belong, and the identity file names the installed program.
  void expect_every_piece_in_place() const;
  // Every run path is relative to the binary ($ORIGIN), and every library each binary needs is
  // found from the prefix with no library path set.
  void expect_binaries_find_their_libraries() const;
  void expect_tools_run() const;
  // The GStreamer element, found through GST_PLUGIN_PATH in `plugin_folder` (relative to the
  // prefix), starts the kavren_cam of its own tree by default.
  void expect_gstreamer_element_finds_its_tool(const std::string& plugin_folder = "/lib/gstreamer-1.0") const;
  // The documented C example (docs/programs.md), built with pkg-config against the tree,
  // activates its camera extension (on a private PipeWire).
  void expect_readme_host_activates_the_extension();

  // The temporary root, whose XDG data and state folders start empty; it stops what was
  // activated. The private PipeWire is started by the check that needs it.
  SysextTempRoot root_;
  std::optional<PipeWireInstance> pw_;
  std::string prefix_;
};

}  // namespace kavren::test
