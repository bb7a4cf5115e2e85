// Statuses and error objects of the camera service. Client-side calls return a 32-bit status
// (0 = success, otherwise a four-character code); extension-side calls that can fail hand back an
// Error object, which log lines print with %@.
#pragma once

#include <string>

#include "kavren/core/object.h"

namespace kavren::cmio {

using core::Status;
inline constexpr Status kStatusOk = 0;
inline constexpr Status kStatusBadObject = static_cast<Status>(core::fourcc("!obj"));
inline constexpr Status kStatusUnknownProperty = static_cast<Status>(core::fourcc("who?"));
inline constexpr Status kStatusBadPropertySize = static_cast<Status>(core::fourcc("!siz"));
inline constexpr Status kStatusIllegalOperation = static_cast<Status>(core::fourcc("nope"));
inline constexpr Status kStatusNotPermitted = static_cast<Status>(core::fourcc("!prm"));
inline constexpr Status kStatusFailed = static_cast<Status>(core::fourcc("what"));

class Error final : public core::Counted<Error, core::fourcc("cerr")> {
 public:
  static core::Ref<Error> make(Status code, std::string text);

  Status code() const { return code_; }
  const std::string& text() const { return text_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Error, core::fourcc("cerr")>;
  Error(Status code, std::string text) : code_(code), text_(std::move(text)) {}
  ~Error() = default;
  Status code_;
  std::string text_;
};

// Stores a new error in *out when the caller asked for one (out may be null).
void set_error(core::Ref<Error>* out, Status code, std::string text);

}  // namespace kavren::cmio
