// A separately built module (like the audio plug-in): it makes values for its host, releases
// values the host made, and logs and reads the clock through the one shared core library.
#include "kavren/core/clock.h"
#include "kavren/core/collections.h"
#include "kavren/core/log.h"
#include "kavren/core/number.h"
#include "kavren/core/string.h"

namespace kc = kavren::core;

extern "C" {

// Hands the host a new dictionary {"box acquired" = true, "name" = <name>} with one reference.
kc::Object* module_make_value(const char* name) {
  kc::Ref<kc::Dictionary> d = kc::Dictionary::make();
  d->set("box acquired", kc::Boolean::get(true));
  d->set("name", kc::String::make(name).get());
  return d.detach();
}

// Reads a number the host made, as signed 32-bit, then releases the host's reference.
int32_t module_take_number(kc::Object* value) {
  const kc::Number* n = kc::cast<kc::Number>(value);
  const int32_t v = n != nullptr ? n->int32_value() : -1;
  kc::release(value);
  return v;
}

uint64_t module_host_time_ns() { return kc::host_time_ns(); }

void module_log(const char* text) { kavren::log::Logger("com.kavren.test.module", "module").log_default("%{public}s", text); }

}  // extern "C"
