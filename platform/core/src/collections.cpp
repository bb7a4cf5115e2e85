// Dictionaries and arrays.
#include "kavren/core/collections.h"

namespace kavren::core {

// Implements a dictionary and an array that each own one reference to every stored object. The
// dictionary is a plain sequence of pairs searched from the front, so keys stay unique and print
// in insertion order. Lookups lend a pointer without adding a reference.
Ref<Dictionary> Dictionary::make() { return Ref<Dictionary>::adopt(new Dictionary()); }

void Dictionary::set(std::string_view key, const Object* value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      if (value == nullptr) {
        // Setting null removes the key; erasing invalidates the iterator, so the loop must not
        // continue.
        entries_.erase(it);
      } else {
        // The new reference is taken before the old one is dropped, so storing the same object
        // again is harmless.
        it->second = Ref<Object>::retain(const_cast<Object*>(value));
      }
      return;
    }
  }
  if (value != nullptr) {
    entries_.emplace_back(std::string(key), Ref<Object>::retain(const_cast<Object*>(value)));
  }
}

Object* Dictionary::get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v.get();
  }
  return nullptr;
}

void Dictionary::describe(const Object* self, std::string* out) {
  const auto* d = static_cast<const Dictionary*>(self);
  std::string text(1, '{');
  for (const auto& [k, v] : d->entries_) {
    // Longer than the opening brace means an entry precedes this one, giving "{a = x; b = y;}".
    if (text.size() > 1) text += ' ';
    text.append(k).append(" = ").append(description(v.get())).append(";");
  }
  text += '}';
  *out = std::move(text);
}

Ref<Array> Array::make() { return Ref<Array>::adopt(new Array()); }

void Array::append(const Object* value) {
  if (value != nullptr) items_.push_back(Ref<Object>::retain(const_cast<Object*>(value)));
}

void Array::describe(const Object* self, std::string* out) {
  const auto* a = static_cast<const Array*>(self);
  std::string text(1, '(');
  for (size_t i = 0; i < a->items_.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(description(a->items_[i].get()));
  }
  text += ')';
  *out = std::move(text);
}

}  // namespace kavren::core
