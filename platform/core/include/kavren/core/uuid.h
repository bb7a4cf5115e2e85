// UUID objects (the CFUUID stand-in): from 16 bytes, from text, constants, equality via equal().
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kavren/core/object.h"

namespace kavren::core {

using UuidBytes = std::array<uint8_t, 16>;

class Uuid final : public Counted<Uuid, fourcc("uuid")> {
 public:
  // A new UUID object from its 16 bytes.
  static Ref<Uuid> make(const UuidBytes& bytes);
  // A new UUID from text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case);
  // none for any other text.
  static Ref<Uuid> parse(std::string_view text);
  // The process-wide constant UUID with these bytes, owned by nobody: the same object for the same
  // bytes in every module, never destroyed.
  static const Uuid* constant(const UuidBytes& bytes);

  const UuidBytes& bytes() const { return bytes_; }
  // Upper-case hexadecimal with hyphens.
  std::string text() const;

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Uuid, fourcc("uuid")>;
  Uuid(const UuidBytes& bytes, uint32_t flags) : Counted(flags), bytes_(bytes) {}
  ~Uuid() = default;
  UuidBytes bytes_;
};

}  // namespace kavren::core
