// Internal: a client-side property's data as a back end has looked it up (a list of object IDs or
// one string), and how it is handed to the caller of the size and data calls. Both back ends answer
// through it, so sizes, cut lists and string references behave the same.
#pragma once

#include <string>
#include <vector>

#include "kavren/cmio/hardware.h"
#include "kavren/cmio/status.h"

namespace kavren::cmio {

struct PropertyAnswer {
  std::vector<ObjectID> ids;
  std::string text;
  bool is_text = false;

  static PropertyAnswer of_text(std::string value) { return {{}, std::move(value), true}; }
};

// Looks a property up: each back end defines it; ObjectGetPropertyDataSize and ObjectGetPropertyData
// answer through it.
Status answer_property(ObjectID object, const PropertyAddress* address, PropertyAnswer* out);

// kStatusOk for the global scope and main element; the status for any other address.
Status check_address(const PropertyAddress* address);

}  // namespace kavren::cmio
