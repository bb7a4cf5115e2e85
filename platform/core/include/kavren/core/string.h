// Immutable UTF-8 strings (the CFString stand-in): create, constants, compare, create with format.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "kavren/core/object.h"

namespace kavren::core {

class String final : public Counted<String, fourcc("str ")> {
 public:
  // A new string from UTF-8 text; none when the text is not valid UTF-8.
  static Ref<String> make(std::string_view utf8);
  // The process-wide constant string with this text: the same object for the same text in every
  // module, never destroyed; retain and release are allowed and do nothing.
  static const String* constant(std::string_view utf8);

  std::string_view utf8() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<String, fourcc("str ")>;
  String(std::string text, uint32_t flags);
  ~String() = default;
  std::string text_;
};

// Orders two strings by their bytes: 0 when equal, negative or positive otherwise. Null sorts
// before every string.
int compare(const String* a, const String* b);

// A new string from a printf-style format that also takes %@ (an object's description) and the
// %{public}/%{private} markers (see format.h). Always yields a string.
Ref<String> format_string(const char* format, ...);
Ref<String> format_string_v(const char* format, va_list args);

}  // namespace kavren::core
