/*
 * Builds errors from a code and a text; when no string can be made of the text, an empty constant
 * takes its place and describe() needs no null check.
 */
#include "kavren/capture/error.h"

namespace kavren::capture {

core::Ref<Error> Error::make(int32_t code, std::string_view localized_description) {
  core::Ref<core::String> text = core::String::make(localized_description);
  if (!text) text = core::Ref<core::String>::retain(const_cast<core::String*>(core::String::constant("")));
  return core::Ref<Error>::adopt(new Error(code, std::move(text)));
}

void Error::describe(const core::Object* self, std::string* out) {
  *out = std::string(static_cast<const Error*>(self)->description_->utf8());
}

}  // namespace kavren::capture
