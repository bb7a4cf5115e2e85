// The shipped libkavren_sysext: what it exports, and its use from a C host with the Linux manager
// behind it (identifiers that name no extension; the camera extension itself is in
// sx_camera_test.cpp).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kavren_sysext.h"
#include "process.h"
#include "sysext_temp_root.h"

extern "C" {
int32_t host_activate(const char* bundle_id, int timeout_ms, int64_t* err, char* msg, int32_t size);
int32_t host_query(const char* bundle_id, int timeout_ms, int32_t* enabled, char* ver, int32_t size);
}

namespace {

constexpr int kAnswerTimeoutMs = 30000;

// The names of the library's defined dynamic symbols, demangled.
std::set<std::string> exported_symbols() {
  const auto nm = kavren::test::run_process(
      {"/usr/bin/nm", "-D", "--defined-only", "--demangle", "--format=posix", KAVREN_SYSEXT_LIBRARY});
  EXPECT_EQ(nm.exit_code, 0) << nm.err;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    // posix format: "<name> <type> <value> <size>"; demangled names hold spaces, so cut from the end.
    for (int field = 0; field < 3 && line.rfind(' ') != std::string::npos; ++field) {
      line.resize(line.rfind(' '));
    }
    names.insert(line);
  }
  return names;
}

}  // namespace

TEST(SysextShared, ExportsOnlyTheFourFunctionsAndSXDelegate) {
  const auto names = exported_symbols();
  for (const char* fn : {"sx_activate", "sx_query", "sx_state", "sx_props"}) {
    EXPECT_EQ(names.count(fn), 1u) << fn;
  }
  EXPECT_EQ(names.count("typeinfo for SXDelegate"), 1u);
  EXPECT_EQ(names.count("vtable for SXDelegate"), 1u);
  for (const std::string& name : names) {
    const bool allowed = name == "sx_activate" || name == "sx_query" || name == "sx_state" ||
                         name == "sx_props" || name.find("SXDelegate") != std::string::npos;
    EXPECT_TRUE(allowed) << "exported: " << name;
  }
}

TEST(SysextShared, UnknownIdentifierFailsWithNotFound) {
  kavren::test::SysextTempRoot root;  // no extension installed in it
  int64_t err = 0;
  char msg[512];
  const char* id = KAVREN_ID_PREFIX ".no.such.extension";
  EXPECT_EQ(host_activate(id, kAnswerTimeoutMs, &err, msg, sizeof msg), 4);
  EXPECT_EQ(err, 4);
  EXPECT_EQ(std::string(msg).rfind(std::string("extension \"") + id + "\" not found in " +
                                       root.extensions_folder(),
                                   0),
            0u)
      << msg;

  int32_t enabled = -1;
  char ver[64] = "untouched";
  EXPECT_EQ(host_query(id, kAnswerTimeoutMs, &enabled, ver, sizeof ver), 0);
  EXPECT_EQ(enabled, 0);
  EXPECT_STREQ(ver, "");
}

TEST(SysextShared, IdentifierThatIsNotAPlainNameFails) {
  kavren::test::SysextTempRoot root;
  int64_t err = 0;
  char msg[512];
  EXPECT_EQ(host_activate("../../../usr/bin/true", kAnswerTimeoutMs, &err, msg, sizeof msg), 4);
  EXPECT_EQ(err, 4);
  EXPECT_EQ(std::string(msg).rfind("invalid extension identifier \"../../../usr/bin/true\"", 0), 0u)
      << msg;
  EXPECT_EQ(host_activate(nullptr, kAnswerTimeoutMs, &err, msg, sizeof msg), 4);
  EXPECT_EQ(err, 4);
}
