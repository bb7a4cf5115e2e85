// Errors, clients, property states and stream formats.
#include <atomic>

#include "kavren/cmio/client.h"
#include "kavren/cmio/properties.h"
#include "kavren/cmio/status.h"
#include "kavren/cmio/stream_format.h"
#include "kavren/core/format.h"

namespace kavren::cmio {

// adopt takes over the reference the new object is born with; retaining here instead would leave
// one too many and the error would never be freed.
core::Ref<Error> Error::make(Status code, std::string text) {
  return core::Ref<Error>::adopt(new Error(code, std::move(text)));
}

void Error::describe(const core::Object* self, std::string* out) {
  const auto* e = static_cast<const Error*>(self);
  *out = core::format("Error Domain=kavren.cmio Code=%d \"%s\"", e->code_, e->text_.c_str());
}

// Callers that do not want the error pass a null out, and then no Error object is made.
void set_error(core::Ref<Error>* out, Status code, std::string text) {
  if (out != nullptr) *out = Error::make(code, std::move(text));
}

// Each call draws a fresh ID, starting at 1, so two clients with the same pid and signing
// identifier stay distinct. StreamStarts counts starts by this ID.
core::Ref<Client> Client::make(std::string signing_identifier, int32_t pid) {
  static std::atomic<uint64_t> next_id{1};
  return core::Ref<Client>::adopt(new Client(next_id.fetch_add(1), std::move(signing_identifier), pid));
}

void Client::describe(const core::Object* self, std::string* out) {
  const auto* c = static_cast<const Client*>(self);
  *out = core::format("client %llu (%s, pid %d)", static_cast<unsigned long long>(c->id_),
                      c->signing_identifier_.c_str(), c->pid_);
}

core::Ref<PropertyState> PropertyState::make(const core::Object* value) {
  // Must come before the adopt below, which takes over a reference without adding one. Without it
  // the state would later release a reference that belongs to the caller.
  core::retain(value);
  return core::Ref<PropertyState>::adopt(
      new PropertyState(core::Ref<core::Object>::adopt(const_cast<core::Object*>(value))));
}

void PropertyState::describe(const core::Object* self, std::string* out) {
  *out = "state " + core::description(static_cast<const PropertyState*>(self)->value_.get());
}

core::Ref<StreamFormat> StreamFormat::make(const media::FormatDescription* description, media::Time max_frame_duration,
                                           media::Time min_frame_duration, const core::Array* valid_frame_durations) {
  // A format without a description is refused; the durations are stored as given, with no check
  // that the maximum is at least the minimum.
  if (description == nullptr) return nullptr;
  auto* d = const_cast<media::FormatDescription*>(description);
  auto* v = const_cast<core::Array*>(valid_frame_durations);
  // The description and the array are shared with the caller by reference, not copied, so a later
  // change to the array shows in this format too.
  return core::Ref<StreamFormat>::adopt(new StreamFormat(core::Ref<media::FormatDescription>::retain(d),
                                                         max_frame_duration, min_frame_duration,
                                                         core::Ref<core::Array>::retain(v)));
}

// Prints the description alone, so two formats that differ only in their frame durations read the
// same in a log.
void StreamFormat::describe(const core::Object* self, std::string* out) {
  const auto* f = static_cast<const StreamFormat*>(self);
  *out = "stream format " + core::description(f->description_.get());
}

}  // namespace kavren::cmio
