// The tool's output channels: data on standard output, log lines on standard error.
#pragma once

#include <nlohmann/json.hpp>

// Writes one object as compact JSON on one line of standard output and flushes. An object that
// cannot be serialised (for example a string that is not valid UTF-8) writes nothing at all.
void print_json(const nlohmann::json& object);

// The same, to any stream (print_json writes to stdout).
void write_json_line(std::FILE* out, const nlohmann::json& object);

// Writes "[kavren_cam] " followed by the formatted text to standard error in a single write, so
// lines from several threads never interleave. The format carries its own line feed.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the usage line to standard error and returns the usage exit code, 1.
int usage();
