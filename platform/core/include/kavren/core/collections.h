// Dictionaries and arrays of counted objects (the CFDictionary and CFArray stand-ins). Both hold
// one reference to each element. Dictionary keys are UTF-8 strings and keep insertion order, so
// that a JSON object written from a dictionary keeps the order its fields were set in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavren/core/object.h"

namespace kavren::core {

class Dictionary final : public Counted<Dictionary, fourcc("dict")> {
 public:
  static Ref<Dictionary> make();

  // Sets key to value (taking a reference); a null value removes the key. Setting an existing key
  // keeps its position.
  void set(std::string_view key, const Object* value);
  // The value for key without a new reference, or none.
  Object* get(std::string_view key) const;
  // The value for key when it has type T, otherwise none.
  template <class T>
  T* get_as(std::string_view key) const {
    return cast<T>(get(key));
  }

  size_t size() const { return entries_.size(); }
  const std::string& key_at(size_t index) const { return entries_[index].first; }
  Object* value_at(size_t index) const { return entries_[index].second.get(); }

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Dictionary, fourcc("dict")>;
  Dictionary() = default;
  ~Dictionary() = default;
  std::vector<std::pair<std::string, Ref<Object>>> entries_;
};

class Array final : public Counted<Array, fourcc("arry")> {
 public:
  static Ref<Array> make();

  // Appends value, taking a reference; null is not stored.
  void append(const Object* value);
  size_t size() const { return items_.size(); }
  // The element without a new reference, or none past the end.
  Object* at(size_t index) const { return index < items_.size() ? items_[index].get() : nullptr; }

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Array, fourcc("arry")>;
  Array() = default;
  ~Array() = default;
  std::vector<Ref<Object>> items_;
};

}  // namespace kavren::core
