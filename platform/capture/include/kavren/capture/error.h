// Errors of the capture stand-in (the NSError stand-in): a code and a localized description.
#pragma once

#include <cstdint>
#include <string_view>

#include "kavren/core/string.h"

namespace kavren::capture {

class Error final : public core::Counted<Error, core::fourcc("cerr")> {
 public:
  // Text that is not valid UTF-8 is kept as an empty description.
  static core::Ref<Error> make(int32_t code, std::string_view localized_description);

  int32_t code() const { return code_; }
  // Never none.
  const core::String* localized_description() const { return description_.get(); }

  // Writes the localized description, so that %@ prints it.
  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Error, core::fourcc("cerr")>;
  Error(int32_t code, core::Ref<core::String> description)
      : code_(code), description_(std::move(description)) {}
  ~Error() = default;
  int32_t code_;
  core::Ref<core::String> description_;
};

}  // namespace kavren::capture
