// Log stand-ins: one writer to standard error and the test sinks.
#include "kavren/core/log.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "kavren/core/clock.h"
#include "kavren/core/format.h"

namespace kavren::log {
namespace {

// One process-wide instance of this state serves each writer here. The lock guards the list and
// the id counter as well as the output.
struct Sinks {
  std::mutex mutex;  // also keeps the lines of concurrent writers whole
  std::vector<std::pair<uint64_t, std::function<void(const Record&)>>> list;
  // Ids only count up, so a ScopedSink going away removes its own entry and no other.
  uint64_t next_id = 1;
};

Sinks& sinks() {
  static Sinks* const s = new Sinks();  // outlives every static that might log at exit
  return *s;
}

const char* level_name(const Record& r) {
  switch (r.level) {
    case Level::kDefault: return "default";
    case Level::kError: return "error";
    // System records carry a priority where a smaller number is more severe, so kPriorityError and
    // anything below it print as "error".
    case Level::kSystem: return r.priority <= kPriorityError ? "error" : "notice";
    case Level::kDiagnostic: return "show";
  }
  return "";
}

std::string timestamp() {
  const double now = core::wall_seconds();
  const auto seconds = static_cast<time_t>(std::floor(now));
  // floor keeps the fraction non-negative even before the epoch: 12.25 gives 12 and 250000, while
  // -0.25 gives -1 and 750000.
  const auto micros = static_cast<long>((now - std::floor(now)) * 1e6);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return core::format("%s.%06ld", text, micros);
}

// Sinks run under the lock, one record at a time; a sink must not log itself.
void emit(Record record) {
  // Built before the lock is taken, so slow formatting holds up no other writer. Concurrent lines
  // may therefore appear slightly out of time order.
  const std::string line = core::format("%s %s[%s] %s: %s\n", timestamp().c_str(), record.subsystem.c_str(),
                                        record.category.c_str(), level_name(record), record.message.c_str());
  Sinks& s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::fputs(line.c_str(), stderr);
  for (auto& [id, sink] : s.list) sink(record);
}

// Formats and emits one unified-log record.
void emit_v(Level level, const std::string& subsystem, const std::string& category, const char* fmt,
            va_list args) {
  // The 0 is a filler: level_name reads the priority for kSystem records only.
  emit({level, 0, subsystem, category, core::format_v(fmt, args)});
}

}  // namespace

void Logger::log_default(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  emit_v(Level::kDefault, subsystem_, category_, fmt, args);
  va_end(args);
}

void Logger::log_error(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  emit_v(Level::kError, subsystem_, category_, fmt, args);
  va_end(args);
}

void system_log(int priority, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The text is built before va_end, because args may not be read after it.
  std::string message = core::format_v(fmt, args);
  va_end(args);
  emit({Level::kSystem, priority, "syslog", "", std::move(message)});
}

void show(const core::Object* object) {
  emit({Level::kDiagnostic, 0, "show", "", core::description(object)});
}

// From here until destruction the sink receives each emitted record, after the sinks registered
// earlier.
ScopedSink::ScopedSink(std::function<void(const Record&)> sink) {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  id_ = s.next_id++;
  s.list.emplace_back(id_, std::move(sink));
}

// Taking the lock waits for a record in delivery, so the sink is not running once this returns.
// Destroying it from inside a sink would deadlock, as the mutex is not recursive.
ScopedSink::~ScopedSink() {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.list, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace kavren::log
