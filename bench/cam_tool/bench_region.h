// The region the camera tool's benchmarks work in: made once per program, its name removed at
// once (the mapping stays, so nothing is left behind if a benchmark is killed), every page faulted
// in, and mapped as the tool's g_shm.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "frame_region.h"
#include "shm.h"

inline kavren::host::FrameRegion& bench_region() {
  static std::unique_ptr<kavren::host::FrameRegion> host = [] {
    std::string error;
    auto region = kavren::host::FrameRegion::create("/kavren-bench-" + std::to_string(getpid()), 30, error);
    if (!region) {
      std::fprintf(stderr, "cannot create region: %s\n", error.c_str());
      std::exit(1);
    }
    region->remove();
    g_shm = &region->region();
    std::memset(g_shm->buffer, 0, sizeof g_shm->buffer);
    return region;
  }();
  return *host;
}
