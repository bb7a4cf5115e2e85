// The bench's host application, run as a process of its own (`bench_system host ...`) so that it
// can be killed: it makes a region under a fresh name, starts `kavren_cam feed` on it and publishes
// stamped pictures at a steady rate; when the tool ends it starts it again at once, as a host
// supervises its tool. SIGTERM or SIGINT stop the tool and remove the region. Lines on standard
// output: "region NAME", "tool started NS" (CLOCK_MONOTONIC), "tool ended CODE".
#pragma once

#include <string>

namespace kavren::bench {

struct HostOptions {
  std::string prefix;  // of the region's name: a leading slash, no other
  int width = 1280, height = 720, fps = 30;
  std::string cam;     // kavren_cam
};

int run_host(const HostOptions& options);

}  // namespace kavren::bench
