// Reading the library's answers in one call each, for the scripted tests.
#pragma once

#include <cstdint>
#include <string>

#include "kavren/sysext/scripted.h"
#include "kavren_sysext.h"

namespace kavren::test {

struct SxState {
  int32_t code;
  int64_t err;
  std::string msg;
};

struct SxProps {
  int32_t code;
  int32_t enabled;
  int32_t awaiting;
  std::string ver;
};

inline SxState read_state() {
  int64_t err = -99;
  char msg[1024] = "untouched";
  const int32_t code = sx_state(&err, msg, sizeof msg);
  return {code, err, msg};
}

inline SxProps read_props() {
  int32_t enabled = -99, awaiting = -99;
  char ver[256] = "untouched";
  const int32_t code = sx_props(&enabled, &awaiting, ver, sizeof ver);
  return {code, enabled, awaiting, ver};
}

// Submits through fn (sx_activate or sx_query) and returns the one request it handed over.
template <class Submit>
core::Ref<sysext::Request> submit_one(Submit fn) {
  sysext::scripted::clear();
  fn();
  auto submitted = sysext::scripted::submitted();
  return submitted.size() == 1 ? submitted[0] : nullptr;
}

}  // namespace kavren::test
