/*
 * Answers one request string with one reply string. answer_request splits the words, turns codes
 * into numbers and picks the plug-in, then get or set calls its driver directly. The kind that the
 * catalogue gives the selector decides how bytes become text and text becomes bytes. Failures are
 * replies too, beginning with "error", whether the request was malformed or the driver refused it.
 */
#include "property_requests.h"

#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include <kavren/core/string.h>
#include <kavren/hal/audio_constants.h>
#include <kavren/hal/fourcc_text.h>
#include <kavren/hal/property_catalogue.h>

#include "plugin_service.h"

namespace kavren::audiod {
namespace {

constexpr pid_t kControlClient = 0;

std::string status_text(OSStatus status) { return "error status " + hal::fourcc_text(static_cast<uint32_t>(status)); }

// The whole text must be a number: "48000" passes, while "48000Hz" or an empty text fails.
bool parse_double(const std::string& text, double* value) {
  const char* end = text.data() + text.size();
  const auto [rest, failure] = std::from_chars(text.data(), end, *value);
  return failure == std::errc() && rest == end;
}

std::string get(PlugInService& service, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  AudioServerPlugInDriverRef driver = service.driver();
  UInt32 size = 0;
  if (const OSStatus status = (*driver)->GetPropertyDataSize(driver, object, kControlClient, &address, 0, nullptr, &size);
      status != 0) {
    return status_text(status);
  }
  std::vector<unsigned char> data(size);
  UInt32 got = 0;
  if (const OSStatus status = (*driver)->GetPropertyData(driver, object, kControlClient, &address, 0, nullptr, size,
                                                         &got, data.data());
      status != 0) {
    return status_text(status);
  }
  const std::optional<hal::ValueKind> kind = hal::kind_of(address.mSelector);
  // Uses got, not size, because the plug-in may fill less than it announced. A selector outside
  // the catalogue is shown as hex.
  std::string text = kind ? hal::value_text(*kind, data.data(), got) : hal::hex_text(data.data(), got);
  // The text is already made at this point; releasing the string any earlier could free it before
  // value_text reads it.
  if (kind && (*kind == hal::ValueKind::kString || *kind == hal::ValueKind::kUrl) && got == sizeof(CFObject)) {
    CFObject reference = nullptr;
    std::memcpy(&reference, data.data(), sizeof reference);
    core::release(reference);  // the reference is ours once read
  }
  return "ok " + text;
}

std::string set(PlugInService& service, AudioObjectID object, const AudioObjectPropertyAddress& address,
                const std::string& value) {
  const std::optional<hal::ValueKind> kind = hal::kind_of(address.mSelector);
  if (!kind) return "error unknown selector";
  std::vector<unsigned char> data;
  // Owns the string until SetPropertyData has returned, since data holds only a pointer to it.
  core::Ref<core::String> text;
  // The item's type sets the size sent to the driver: 4 bytes for a code or a Float32, 8 for a
  // Float64. That is why the kFloat32 case narrows the number before it calls this.
  const auto put = [&](const auto& item) {
    data.resize(sizeof item);
    std::memcpy(data.data(), &item, sizeof item);
  };
  double number = 0;
  uint32_t code = 0;
  switch (*kind) {
    case hal::ValueKind::kUInt32:
    case hal::ValueKind::kObjectID:
      if (!hal::parse_fourcc(value, &code)) return "error not a number or code: " + value;
      put(code);
      break;
    case hal::ValueKind::kFloat32:
    case hal::ValueKind::kFloat64:
      if (!parse_double(value, &number)) return "error not a number: " + value;
      if (*kind == hal::ValueKind::kFloat32) put(static_cast<float>(number)); else put(number);
      break;
    case hal::ValueKind::kString:
      text = core::String::make(value);
      if (!text) return "error not UTF-8";
      put(static_cast<CFObject>(text.get()));
      break;
    default:
      return "error values of this kind cannot be set here";
  }
  AudioServerPlugInDriverRef driver = service.driver();
  const OSStatus status = (*driver)->SetPropertyData(driver, object, kControlClient, &address, 0, nullptr,
                                                     static_cast<UInt32>(data.size()), data.data());
  return status == 0 ? "ok" : status_text(status);
}

}  // namespace

std::string answer_request(const std::string& request, const std::vector<PlugInService*>& services) {
  std::istringstream words(request);
  std::string verb, bundle, object_text, scope_text, selector_text, value;
  words >> verb >> bundle >> object_text >> scope_text >> selector_text;
  // Takes the rest of the line after the blanks, so a string value may hold spaces. "set - 3 glob
  // lnam Living Room" leaves "Living Room" in value.
  std::getline(words >> std::ws, value);
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address = {0, 0, kAudioObjectPropertyElementMain};
  // The last test compares two truths: it refuses a set without a value and a get with words left
  // over. Numbers are parsed straight into object and address, which are used only when all the
  // tests pass.
  if ((verb != "get" && verb != "set") || !hal::parse_fourcc(object_text, &object) ||
      !hal::parse_fourcc(scope_text, &address.mScope) || !hal::parse_fourcc(selector_text, &address.mSelector) ||
      (verb == "set") == value.empty()) {
    return "error bad request";
  }
  PlugInService* service = nullptr;
  for (PlugInService* candidate : services) {
    // "-" matches whichever plug-in comes first in services; with an empty list service stays null
    // and the request is refused below.
    if (bundle == "-" || candidate->identifier() == bundle) {
      service = candidate;
      break;
    }
  }
  if (service == nullptr) return "error no such plug-in: " + bundle;
  return verb == "get" ? get(*service, object, address) : set(*service, object, address, value);
}

}  // namespace kavren::audiod
