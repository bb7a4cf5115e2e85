// Property keys, property states and the provider, device and stream property objects. A property
// object starts from a dictionary (usually empty) and is filled key by key; each entry maps a key
// to a PropertyState holding the value.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "kavren/core/collections.h"

namespace kavren::cmio {

using PropertySet = std::set<std::string, std::less<>>;

inline constexpr char kPropertyProviderManufacturer[] = "CMIOExtensionPropertyProviderManufacturer";
inline constexpr char kPropertyProviderName[] = "CMIOExtensionPropertyProviderName";
inline constexpr char kPropertyDeviceTransportType[] = "CMIOExtensionPropertyDeviceTransportType";
inline constexpr char kPropertyDeviceModel[] = "CMIOExtensionPropertyDeviceModel";
inline constexpr char kPropertyStreamActiveFormatIndex[] = "CMIOExtensionPropertyStreamActiveFormatIndex";
inline constexpr char kPropertyStreamFrameDuration[] = "CMIOExtensionPropertyStreamFrameDuration";
inline constexpr char kPropertyStreamSinkBufferQueueSize[] = "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline constexpr char kPropertyStreamSinkBuffersRequiredForStartup[] =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline constexpr char kPropertyStreamSinkBufferUnderrunCount[] =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline constexpr char kPropertyStreamSinkEndOfData[] = "CMIOExtensionPropertyStreamSinkEndOfData";

// The transport type of a virtual device, 'virt'.
inline constexpr int32_t kTransportTypeVirtual = 0x76697274;

// One property's value (and, on a system back end, its attributes).
class PropertyState final : public core::Counted<PropertyState, core::fourcc("pst ")> {
 public:
  static core::Ref<PropertyState> make(const core::Object* value);
  core::Object* value() const { return value_.get(); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<PropertyState, core::fourcc("pst ")>;
  explicit PropertyState(core::Ref<core::Object> value) : value_(std::move(value)) {}
  ~PropertyState() = default;
  core::Ref<core::Object> value_;
};

// Provider, device and stream properties share one shape and differ in their type code.
template <core::TypeCode Code>
class PropertiesOf final : public core::Counted<PropertiesOf<Code>, Code> {
 public:
  // From a dictionary of key -> PropertyState (none or empty: no property set).
  static core::Ref<PropertiesOf> make(const core::Dictionary* states) {
    auto* p = new PropertiesOf();
    for (size_t i = 0; states != nullptr && i < states->size(); ++i) {
      if (core::cast<PropertyState>(states->value_at(i)) != nullptr) {
        p->states_->set(states->key_at(i), states->value_at(i));
      }
    }
    return core::Ref<PropertiesOf>::adopt(p);
  }

  // Sets key to a state holding value; a null value removes the key.
  void set(std::string_view key, const core::Object* value) {
    states_->set(key, value == nullptr ? nullptr : PropertyState::make(value).get());
  }
  // The value set for key, or none.
  core::Object* value(std::string_view key) const {
    const auto* state = states_->get_as<PropertyState>(key);
    return state == nullptr ? nullptr : state->value();
  }
  // key -> PropertyState, in the order set.
  const core::Dictionary* states() const { return states_.get(); }

  static void describe(const core::Object* self, std::string* out) {
    *out = "properties " + core::description(static_cast<const PropertiesOf*>(self)->states_.get());
  }

 private:
  friend class core::Counted<PropertiesOf, Code>;
  PropertiesOf() : states_(core::Dictionary::make()) {}
  ~PropertiesOf() = default;
  core::Ref<core::Dictionary> states_;
};

using ProviderProperties = PropertiesOf<core::fourcc("pprp")>;
using DeviceProperties = PropertiesOf<core::fourcc("dprp")>;
using StreamProperties = PropertiesOf<core::fourcc("sprp")>;

}  // namespace kavren::cmio
