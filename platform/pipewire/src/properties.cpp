// Reading property dictionaries.
#include "kavren/pipewire/properties.h"

#include <cerrno>
#include <cstdlib>

namespace kavren::pipewire {

const char* Properties::find(const char* key) const {
  return dict_ != nullptr ? spa_dict_lookup(dict_, key) : nullptr;
}

std::string Properties::text(const char* key) const {
  const char* value = find(key);
  return value != nullptr ? value : "";
}

std::optional<uint64_t> Properties::number(const char* key) const {
  const char* value = find(key);
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (value == nullptr || *value < '0' || *value > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  // "12ab" stops at 'a' and is refused.
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return uint64_t(n);
}

uint32_t Properties::id(const char* key) const {
  const std::optional<uint64_t> n = number(key);
  // Comparing in 64 bits before the cast keeps 4294967296 from wrapping to id 0.
  return n && *n < SPA_ID_INVALID ? uint32_t(*n) : SPA_ID_INVALID;
}

std::map<std::string, std::string> Properties::all() const {
  std::map<std::string, std::string> out;
  if (dict_ == nullptr) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict_) {
    // Building a std::string from null is undefined, so such items are skipped.
    if (item->key != nullptr && item->value != nullptr) out[item->key] = item->value;
  }
  return out;
}

}  // namespace kavren::pipewire
