/*
 * Builds rational times, a value counted in units of 1/timescale seconds, and converts them to
 * seconds and to and from dictionaries. Bad input comes back as a result, kTimeInvalid or NaN. The
 * two dictionary functions share four keys and have to change together.
 */
#include "kavren/media/time.h"

#include <limits>

#include "kavren/core/clock.h"
#include "kavren/core/number.h"

namespace kavren::media {

Time make_time(int64_t value, int32_t timescale) {
  if (timescale <= 0) return kTimeInvalid;
  return {value, timescale, kTimeFlagValid, 0};
}

double seconds(const Time& t) {
  // The timescale is tested as well because time_from_dictionary copies it unchecked, so zero or a
  // negative can arrive here.
  if (!is_valid(t) || t.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  // The cast forces floating-point division: 3003 at timescale 30000 gives 0.1001, not 0.
  return static_cast<double>(t.value) / t.timescale;
}

Time host_time_now() {
  return {static_cast<int64_t>(core::host_time_ns()), 1'000'000'000, kTimeFlagValid, 0};
}

core::Ref<core::Dictionary> time_to_dictionary(const Time& t) {
  core::Ref<core::Dictionary> d = core::Dictionary::make();
  d->set(kTimeValueKey, core::Number::make(t.value).get());
  d->set(kTimeTimescaleKey, core::Number::make(t.timescale).get());
  d->set(kTimeFlagsKey, core::Number::make(t.flags).get());
  d->set(kTimeEpochKey, core::Number::make(t.epoch).get());
  return d;
}

Time time_from_dictionary(const core::Object* dictionary) {
  const auto* d = core::cast<core::Dictionary>(dictionary);
  if (d == nullptr) return kTimeInvalid;
  const auto* value = d->get_as<core::Number>(kTimeValueKey);
  const auto* timescale = d->get_as<core::Number>(kTimeTimescaleKey);
  const auto* flags = d->get_as<core::Number>(kTimeFlagsKey);
  const auto* epoch = d->get_as<core::Number>(kTimeEpochKey);
  // One missing entry invalidates the whole time; no default is filled in.
  if (value == nullptr || timescale == nullptr || flags == nullptr || epoch == nullptr) return kTimeInvalid;
  return {value->int64_value(), timescale->int32_value(), static_cast<uint32_t>(flags->int64_value()),
          epoch->int64_value()};
}

}  // namespace kavren::media
