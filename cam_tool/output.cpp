/*
 * Builds each JSON or log line completely in memory, then hands it to its stream with one fwrite.
 */
#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void write_json_line(std::FILE* out, const nlohmann::json& object) {
  std::string text;
  try {
    text = object.dump();  // compact: no indentation, no line breaks
  } catch (const nlohmann::json::exception&) {
    return;  // not serialisable: write nothing, not even an empty line
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void print_json(const nlohmann::json& object) { write_json_line(stdout, object); }

void log_line(const char* format, ...) {
  static constexpr char kPrefix[] = "[kavren_cam] ";
  std::string line(kPrefix);
  va_list args;
  va_start(args, format);
  // The measuring pass below uses up args, so the pass that writes needs its own copy of the list.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const size_t start = line.size();
    // One byte more than the text, for the terminator: a text of 7 characters gives n = 7 and a
    // limit of 8.
    line.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + start, static_cast<size_t>(n) + 1, format, again);
    line.pop_back();  // the NUL vsnprintf wrote
  }
  va_end(again);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage() {
  static constexpr char kUsage[] =
      "usage: kavren_cam list | auth | feed <shm> | capture <shm> <id> <w> <h> <fps>\n";
  std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
  return 1;
}
