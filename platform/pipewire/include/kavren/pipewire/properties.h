// A reader of PipeWire property dictionaries (a global's, a node's or a device's info): each value
// read as the type its key holds. Every value may come from another client, so a number is taken
// only when the whole value is one.
#pragma once

#include <spa/utils/dict.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kavren::pipewire {

class Properties {
 public:
  // A view: the dictionary must outlive the reader (none reads as empty).
  explicit Properties(const spa_dict* dict) : dict_(dict) {}

  // The value, or none when the key is absent.
  const char* find(const char* key) const;
  // The value, or "" when the key is absent.
  std::string text(const char* key) const;
  // A decimal number; none when absent or anything but digits.
  std::optional<uint64_t> number(const char* key) const;
  // An object id (a number below SPA_ID_INVALID), else SPA_ID_INVALID.
  uint32_t id(const char* key) const;
  // Every key and value.
  std::map<std::string, std::string> all() const;

 private:
  const spa_dict* dict_;
};

}  // namespace kavren::pipewire
