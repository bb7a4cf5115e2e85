// The JSON line writer: compact, one line, nothing at all for an object that cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output.h"

namespace {

std::string written(const nlohmann::json& object) {
  std::FILE* f = std::tmpfile();
  write_json_line(f, object);
  std::string text(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  text.resize(n);
  std::fclose(f);
  return text;
}

TEST(JsonLine, CompactObjectOnOneLine) {
  nlohmann::json o = {{"ok", 1}, {"kavren", true}, {"name", "Caméra \"HD\"\nx"}};
  EXPECT_EQ(written(o), "{\"kavren\":true,\"name\":\"Caméra \\\"HD\\\"\\nx\",\"ok\":1}\n");
}

TEST(JsonLine, InvalidUtf8WritesNothing) {
  nlohmann::json o = {{"name", std::string("bad \xC3\x28 text")}};
  EXPECT_EQ(written(o), "");
}

}  // namespace
