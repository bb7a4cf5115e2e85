// What a host knows of the audio server's standard properties: the kind of each selector's value,
// and a readable text of a value of any kind. Used by the inspector to decode what it reads.
#pragma once

#include <optional>
#include <string>

#include "kavren/hal/value_kind.h"

namespace kavren::hal {

// The kind of a standard selector's value, or none for a selector the catalogue does not know.
std::optional<ValueKind> kind_of(AudioObjectPropertySelector selector);

// The value as text: numbers, codes, ID lists, records, and the text of string, URL and
// property-list references (which stay the caller's). `size` is the number of bytes read.
std::string value_text(ValueKind kind, const void* data, UInt32 size);

// Any value as hexadecimal bytes.
std::string hex_text(const void* data, UInt32 size);

}  // namespace kavren::hal
