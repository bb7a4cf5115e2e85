// The property surface as data. Each object kind has one table that lists its selectors with
// presence rule, settability, value kind and qualifier; the dispatcher (property_dispatch.cpp)
// enforces the argument checks and size rules once for every table.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>

#include <kavren/hal/audio_constants.h>
#include <kavren/hal/value_kind.h>

#include "driver_state.h"

namespace kavren::audio {

using hal::ValueKind;

// When HasProperty reports a property that the object answers.
enum class Presence : uint8_t {
  kAlways,
  kInOutScope,    // only for the input or output scope
  kNamedElement,  // only for elements 0, 1 and 2
};

// The qualifier a property needs. Qualified properties fail with '!siz' when it is absent or of
// another size.
enum class Qualifier : uint8_t {
  kNone,
  kString,        // a string reference, needed by get
  kItem,          // a UInt32 selector item, needed by get
  kPropertyList,  // any property-list reference, needed by size, get and set and shown by each
};

// One request after its arguments were checked.
struct Request {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  const void* qualifier;  // of the size the property's qualifier needs, or null when it needs none
  const void* data_in;    // get: the caller's buffer as it came in (for in/out conversions)
};

// The value a getter produces: a fixed value or a whole list, at most two ranged formats long.
class Value {
 public:
  static constexpr uint32_t kCapacity = 2 * sizeof(AudioStreamRangedDescription);

  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kCapacity);
    if (size_ + sizeof(T) > kCapacity) return;  // a table fault; the size checks show it
    std::memcpy(bytes_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  void put_ids(std::initializer_list<AudioObjectID> ids) {
    for (AudioObjectID id : ids) put(id);
  }
  const std::byte* data() const { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  alignas(8) std::byte bytes_[kCapacity];
  uint32_t size_ = 0;
};

using GetFn = OSStatus (*)(const Request&, Value&);
using SetFn = OSStatus (*)(const Request&, const void* data);
using HookFn = void (*)();

struct Property {
  AudioObjectPropertySelector selector;
  ValueKind kind;
  GetFn get;                  // null when the value is one of the constants below
  UInt32 constant = 0;        // UInt32 and object ID constants
  const char* text = nullptr; // constant strings
  Presence presence = Presence::kAlways;
  Qualifier qualifier = Qualifier::kNone;
  SetFn set = nullptr;        // null when not settable
  HookFn before_set = nullptr;  // runs on every set attempt, before any size check
  bool whole_list = false;    // a list that fails with '!siz' instead of being truncated

  constexpr Property settable(SetFn fn) const { Property p = *this; p.set = fn; return p; }
  constexpr Property present(Presence rule) const { Property p = *this; p.presence = rule; return p; }
  constexpr Property qualified(Qualifier q) const { Property p = *this; p.qualifier = q; return p; }
  constexpr Property announced_by(HookFn fn) const { Property p = *this; p.before_set = fn; return p; }
  constexpr Property whole() const { Property p = *this; p.whole_list = true; return p; }
};

// Row builders: a constant UInt32, a constant object ID, a constant string, or a computed value.
constexpr Property constant(AudioObjectPropertySelector selector, UInt32 value) {
  return {selector, ValueKind::kUInt32, nullptr, value};
}
constexpr Property constant_id(AudioObjectPropertySelector selector, AudioObjectID id) {
  return {selector, ValueKind::kObjectID, nullptr, id};
}
constexpr Property constant_text(AudioObjectPropertySelector selector, const char* text) {
  return {selector, ValueKind::kString, nullptr, 0, text};
}
constexpr Property computed(AudioObjectPropertySelector selector, ValueKind kind, GetFn get) {
  return {selector, kind, get};
}

using PropertyTable = std::span<const Property>;

// The owned-object list of the objects that own nothing: always empty.
constexpr Property kEmptyOwnedObjects = computed(
    kAudioObjectPropertyOwnedObjects, ValueKind::kObjectIDList, [](const Request&, Value&) { return 0; });

// The tables, one per object kind.
extern const PropertyTable kPlugInProperties;
extern const PropertyTable kBoxProperties;
extern const PropertyTable kDeviceProperties;
extern const PropertyTable kStreamProperties;
extern const PropertyTable kVolumeProperties;
extern const PropertyTable kMuteProperties;
extern const PropertyTable kSelectorProperties;

}  // namespace kavren::audio
