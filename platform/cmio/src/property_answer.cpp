/*
 * Answers the size call and the data call for a client-side property. Each call looks the property
 * up afresh through answer_property, so a list of IDs may change length between the two; the data
 * call therefore copies what fits and reports the bytes written in data_used. A text answer
 * travels as one string pointer, not as characters.
 */
#include "property_answer.h"

#include <algorithm>
#include <cstring>

#include "kavren/core/string.h"

namespace kavren::cmio {

Status check_address(const PropertyAddress* address) {
  if (address == nullptr) return kStatusIllegalOperation;
  if (address->scope != kObjectPropertyScopeGlobal || address->element != kObjectPropertyElementMain) {
    return kStatusUnknownProperty;
  }
  return kStatusOk;
}

namespace {

uint32_t data_size_of(const PropertyAnswer& answer) {
  return answer.is_text ? uint32_t(sizeof(const core::String*)) : uint32_t(answer.ids.size() * sizeof(ObjectID));
}

Status write_answer(const PropertyAnswer& answer, uint32_t data_size, uint32_t* data_used, void* data) {
  if (answer.is_text) {
    // Checked before the string is made, so a refused call creates no reference that nobody would
    // release.
    if (data_size < sizeof(const core::String*)) return kStatusBadPropertySize;
    // detach keeps the Ref from releasing the string at the end of the statement; the caller must
    // release it.
    const core::String* s = core::String::make(answer.text).detach();  // the caller's reference
    std::memcpy(data, &s, sizeof s);
    *data_used = sizeof s;
    return kStatusOk;
  }
  // The division rounds down to whole IDs: with three IDs and room for two and a half, two are
  // written and the call still succeeds.
  const size_t n = std::min<size_t>(answer.ids.size(), data_size / sizeof(ObjectID));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(data, answer.ids.data(), n * sizeof(ObjectID));
  *data_used = uint32_t(n * sizeof(ObjectID));
  return kStatusOk;
}

}  // namespace

Status ObjectGetPropertyDataSize(ObjectID object, const PropertyAddress* address, uint32_t /*qualifier_size*/,
                                 const void* /*qualifier*/, uint32_t* data_size) {
  if (data_size == nullptr) return kStatusIllegalOperation;
  PropertyAnswer a;
  const Status status = answer_property(object, address, &a);
  // On failure data_size keeps the value the caller had in it.
  if (status == kStatusOk) *data_size = data_size_of(a);
  return status;
}

Status ObjectGetPropertyData(ObjectID object, const PropertyAddress* address, uint32_t /*qualifier_size*/,
                             const void* /*qualifier*/, uint32_t data_size, uint32_t* data_used, void* data) {
  if (data_used == nullptr || data == nullptr) return kStatusIllegalOperation;
  PropertyAnswer a;
  if (Status status = answer_property(object, address, &a); status != kStatusOk) return status;
  return write_answer(a, data_size, data_used, data);
}

}  // namespace kavren::cmio
