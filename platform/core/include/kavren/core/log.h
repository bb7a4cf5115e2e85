// Logging stand-ins: the unified log (a handle with subsystem and category, default and error
// levels), the system log (syslog at a priority) and the diagnostic output of a value (show).
// Every line goes to standard error as
//   2025-01-31 12:00:00.123456 <subsystem>[<category>] <level>: <message>
// and to every attached sink, so tests can assert the exact message texts.
#pragma once

#include <functional>
#include <string>

#include "kavren/core/object.h"

namespace kavren::log {

enum class Level {
  kDefault,     // unified log, default level
  kError,       // unified log, error level
  kSystem,      // system log; Record::priority holds the syslog priority
  kDiagnostic,  // show(): an object's description on the diagnostic output
};

// syslog priorities used by the stand-in.
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityNotice = 5;

struct Record {
  Level level;
  int priority;           // syslog priority for kSystem, otherwise 0
  std::string subsystem;  // "syslog" for the system log, "show" for diagnostics
  std::string category;
  std::string message;    // the formatted text, without timestamp or newline
};

// A unified-log handle. Cheap to copy; make one per subsystem and category and keep it.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  // printf-style formats with %@ and the %{public} markers (see core/format.h).
  void log_default(const char* fmt, ...) const;
  void log_error(const char* fmt, ...) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// The system log at a syslog priority (e.g. kPriorityNotice).
void system_log(int priority, const char* fmt, ...);

// Writes the object's description to the diagnostic output (CFShow's stand-in).
void show(const core::Object* object);

// Attaches a sink that receives every record while the returned scope lives. Sinks may be called
// from any thread, one record at a time.
class ScopedSink {
 public:
  explicit ScopedSink(std::function<void(const Record&)> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  uint64_t id_;
};

}  // namespace kavren::log
