/*
 * Opens one plug-in in a host of its own and runs a chain of commands on it, printing what it
 * answers. run_inspector splits the arguments at each "then" and gives the pieces in turn to a
 * single Inspector, so a later command sees the state an earlier one left in the plug-in. get and
 * set share parse_request for their options and kind_for to learn the selector's kind, by which
 * encode turns typed text into bytes and value_text turns bytes into text.
 */
#include "hal_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <kavren/core/collections.h>
#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <nlohmann/json.hpp>

#include "kavren/hal/audio_constants.h"
#include "kavren/hal/fourcc_text.h"
#include "kavren/hal/plugin_host.h"
#include "kavren/hal/property_catalogue.h"

namespace kavren::hal {
namespace {

constexpr char kUsage[] =
    "usage: kavren_hal BUNDLE COMMAND [then COMMAND ...]\n"
    "commands:\n"
    "  tree                                 objects with ID, class, name and owner\n"
    "  get OBJECT SELECTOR [options]        one property: status and decoded value\n"
    "  set OBJECT SELECTOR VALUE [options]  set a property; prints status and notifications\n"
    "  loopback [--frames N] [--cycles N]   write a test signal at output times, read it back\n"
    "options of get and set:\n"
    "  --scope S          glob (default), inpt, outp, ptru or a code\n"
    "  --element N        element (default 0)\n"
    "  --room N           bytes offered to get (default: the reported size)\n"
    "  --qualifier-string TEXT | --qualifier-u32 N | --qualifier-plist JSON\n"
    "  --input VALUE      get: the value placed in the buffer first (in/out conversions)\n"
    "SELECTOR and codes: four characters ('lnam' or lnam) or a number; VALUE is read by the\n"
    "selector's kind (numbers, codes, text; a stream format as RATE[,CHANNELS]).\n";

// 1,048,576 bytes. A larger --room is refused, while a larger size reported by the plug-in is cut
// down to this, so a wild answer cannot demand a huge buffer.
constexpr UInt32 kMaxRoom = 1 << 20;

// The code becomes the exit status. 2 means the command line was wrong, and the message is printed
// with the usage text; 1 means the plug-in gave an error or a wrong result, which the command has
// printed already, so its message stays empty.
struct Failure {
  int code;
  std::string message;
};

// The options shared by get and set.
struct PropertyRequest {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address = {0, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Unset means the reported size; an explicit 0 is kept apart from that and offers no room at
  // all.
  std::optional<UInt32> room;
  // The raw bytes the driver receives: a 32-bit number or the pointer to an object.
  std::vector<unsigned char> qualifier;
  core::Ref<core::Object> qualifier_object;  // kept alive while the qualifier points at it
  // Kept as text, because it can be encoded only once the selector's kind is known.
  std::optional<std::string> input;
  std::vector<std::string> positional;
};

// Builds nested objects by recursion. JSON null has no branch of its own and becomes an empty
// dictionary, so the result can still serve as a qualifier.
core::Ref<core::Object> from_json(const nlohmann::json& json) {
  if (json.is_string()) return core::String::make(json.get<std::string>());
  if (json.is_boolean()) return core::Ref<core::Object>::retain(const_cast<core::Boolean*>(core::Boolean::get(json.get<bool>())));
  if (json.is_number_integer()) return core::Number::make(json.get<int64_t>());
  if (json.is_number()) return core::Number::make_double(json.get<double>());
  if (json.is_array()) {
    core::Ref<core::Array> array = core::Array::make();
    for (const auto& item : json) array->append(from_json(item).get());
    return array;
  }
  core::Ref<core::Dictionary> dictionary = core::Dictionary::make();
  if (json.is_object()) {
    for (const auto& [key, item] : json.items()) dictionary->set(key, from_json(item).get());
  }
  return dictionary;
}

// The qualifier holds the bytes of the pointer, not the object's content, so request must keep its
// reference until the driver call is over. It has no way to fail, and the callers ignore the
// result.
std::optional<Failure> set_qualifier_object(PropertyRequest& request, core::Ref<core::Object> object) {
  request.qualifier_object = std::move(object);
  const CFObject pointer = request.qualifier_object.get();
  request.qualifier.resize(sizeof pointer);
  std::memcpy(request.qualifier.data(), &pointer, sizeof pointer);
  return std::nullopt;
}

// Options and plain words may come in any order: "3 --scope outp lnam" gives object 3, selector
// lnam and scope outp. When an option is repeated the last one counts, and the qualifier options
// replace each other's bytes.
std::optional<Failure> parse_request(const std::vector<std::string>& args, PropertyRequest& request) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only two dashes mark an option, so a negative value such as -6.5 stays a plain word.
    if (arg.rfind("--", 0) != 0) {
      request.positional.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) return Failure{2, arg + " needs a value"};
    // Steps past the value, so the loop does not take it for a plain word or an option of its own.
    const std::string& value = args[++i];
    uint32_t number = 0;
    if (arg == "--scope" || arg == "--element" || arg == "--room" || arg == "--qualifier-u32") {
      if (!parse_fourcc(value, &number)) return Failure{2, "not a number or code: " + value};
    }
    if (arg == "--scope") {
      request.address.mScope = number;
    } else if (arg == "--element") {
      request.address.mElement = number;
    } else if (arg == "--room") {
      if (number > kMaxRoom) return Failure{2, "room above " + std::to_string(kMaxRoom)};
      request.room = number;
    } else if (arg == "--qualifier-u32") {
      request.qualifier.resize(sizeof number);
      std::memcpy(request.qualifier.data(), &number, sizeof number);
    } else if (arg == "--qualifier-string") {
      core::Ref<core::String> text = core::String::make(value);
      if (!text) return Failure{2, "not UTF-8: " + value};
      set_qualifier_object(request, std::move(text));
    } else if (arg == "--qualifier-plist") {
      const nlohmann::json json = nlohmann::json::parse(value, nullptr, false);
      if (json.is_discarded()) return Failure{2, "not JSON: " + value};
      set_qualifier_object(request, from_json(json));
    } else if (arg == "--input") {
      request.input = value;
    } else {
      return Failure{2, "unknown option " + arg};
    }
  }
  // Asks for at least two words; set checks for its third one itself.
  if (request.positional.size() < 2 || !parse_fourcc(request.positional[0], &request.object) ||
      !parse_fourcc(request.positional[1], &request.address.mSelector)) {
    return Failure{2, "expected OBJECT SELECTOR"};
  }
  return std::nullopt;
}

// The bytes of a value typed on the command line, by the kind of the selector. A reference
// (string) is kept in *owned for as long as the bytes are used.
std::optional<std::vector<unsigned char>> encode(ValueKind kind, const std::string& text,
                                                 core::Ref<core::Object>* owned) {
  std::vector<unsigned char> bytes(value_size(kind));
  auto put = [&](const auto& value) {
    bytes.resize(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
  };
  char* end = nullptr;
  switch (kind) {
    case ValueKind::kUInt32:
    case ValueKind::kObjectID: {
      uint32_t value = 0;
      if (!parse_fourcc(text, &value)) return std::nullopt;
      put(value);
      return bytes;
    }
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double value = std::strtod(text.c_str(), &end);
      // Refuses text without a number and text with something after it: "0.5" passes, "0.5dB" does
      // not.
      if (end == text.c_str() || *end != '\0') return std::nullopt;
      if (kind == ValueKind::kFloat32) {
        put(static_cast<Float32>(value));
      } else {
        put(value);
      }
      return bytes;
    }
    case ValueKind::kString: {
      *owned = core::String::make(text);
      if (!*owned) return std::nullopt;
      // Only the pointer goes into the bytes, so they are good just as long as *owned keeps its
      // reference.
      put(static_cast<CFObject>(owned->get()));
      return bytes;
    }
    case ValueKind::kStreamFormat: {
      // Starts as packed 32-bit float PCM with 2 channels: 4 bytes a sample, 8 bytes a frame, and
      // one frame to a packet.
      AudioStreamBasicDescription format = {0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                            8, 1, 8, 2, 32, 0};
      format.mSampleRate = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) return std::nullopt;
      if (*end == ',') {
        format.mChannelsPerFrame = static_cast<UInt32>(std::strtoul(end + 1, &end, 10));
        // Both sizes follow the channel count, as a packet is one frame. "44100,6" gives 6
        // channels and 24 bytes, while "44100" alone keeps 2 channels and 8 bytes.
        format.mBytesPerFrame = format.mBytesPerPacket = format.mChannelsPerFrame * 4;
      }
      if (*end != '\0') return std::nullopt;
      put(format);
      return bytes;
    }
    default: return std::nullopt;
  }
}

// Runs the commands against one host. It holds references, so the host and the stream must outlive
// it. A command returns no Failure when it succeeded.
class Inspector {
 public:
  Inspector(PlugInHost& host, std::ostream& out) : host_(host), out_(out) {}

  // Has no failure of its own: a property that an object lacks or refuses to give is left out of
  // its line.
  std::optional<Failure> tree() {
    print_object(kAudioObjectPlugInObject, 0);
    return std::nullopt;
  }

  // Asks for the size and then the value, and prints both statuses. A refused size does not end
  // the command, so the value call is still tried and its answer seen.
  std::optional<Failure> get(const std::vector<std::string>& args) {
    PropertyRequest request;
    if (auto failure = parse_request(args, request)) return failure;
    const ValueKind kind = kind_for(request.object, request.address.mSelector);
    UInt32 size = 0;
    const OSStatus size_status = call_size(request, &size);
    out_ << "size: " << size << " (status " << fourcc_text(static_cast<uint32_t>(size_status)) << ")\n";
    // An explicit --room wins, even below the reported size, which shows how the plug-in treats a
    // short buffer. Without one, a reported 8 offers 8 bytes and a failed size call offers 0.
    const UInt32 room = request.room.value_or(size_status == 0 ? std::min(size, kMaxRoom) : 0);
    std::vector<unsigned char> buffer(std::max<UInt32>(room, 1));  // never a null buffer, even for no room
    if (request.input) {
      core::Ref<core::Object> owned;
      const auto input = encode(kind, *request.input, &owned);
      if (!input) return Failure{2, "cannot read the input " + *request.input};
      // Copies no more than the room offered: with --room 4, a Float64 input puts only its first 4
      // bytes in the buffer.
      std::memcpy(buffer.data(), input->data(), std::min<size_t>(room, input->size()));
    }
    UInt32 written = 0;
    const OSStatus status = host_.table().GetPropertyData(
        host_.driver(), request.object, 0, &request.address, static_cast<UInt32>(request.qualifier.size()),
        request.qualifier.empty() ? nullptr : request.qualifier.data(), room, &written, buffer.data());
    out_ << "status: " << fourcc_text(static_cast<uint32_t>(status)) << "\n";
    if (status != 0) return Failure{1, ""};
    out_ << "value (" << written << " bytes): " << value_text(kind, buffer.data(), written) << "\n";
    // Comes after the printing, because letting go of the reference may free the string that
    // value_text reads.
    release_references(kind, buffer.data(), written);
    return std::nullopt;
  }

  std::optional<Failure> set(const std::vector<std::string>& args) {
    PropertyRequest request;
    if (auto failure = parse_request(args, request)) return failure;
    if (request.positional.size() != 3) return Failure{2, "expected OBJECT SELECTOR VALUE"};
    // Holds a string value until the driver has returned, since the encoded bytes only point at
    // it.
    core::Ref<core::Object> owned;
    const auto value = encode(kind_for(request.object, request.address.mSelector), request.positional[2], &owned);
    if (!value) return Failure{2, "cannot read the value " + request.positional[2]};
    // Drops what Initialize and earlier commands left behind, so the notifications and requests
    // printed below came after this point.
    host_.clear_records();
    const OSStatus status = host_.table().SetPropertyData(
        host_.driver(), request.object, 0, &request.address, static_cast<UInt32>(request.qualifier.size()),
        request.qualifier.empty() ? nullptr : request.qualifier.data(), static_cast<UInt32>(value->size()),
        value->data());
    out_ << "status: " << fourcc_text(static_cast<uint32_t>(status)) << "\n";
    // Deferred notifications and requests arrive from the dispatch queue shortly after.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Listed whatever the status was, so an announcement that accompanies a refused change shows
    // as well.
    for (const Notification& notification : host_.notifications()) {
      out_ << "notified: object " << notification.object << ":";
      for (const auto& address : notification.addresses) out_ << " " << fourcc_text(address.mSelector);
      out_ << "\n";
    }
    for (const ConfigurationRequest& change : host_.configuration_requests()) {
      out_ << "configuration change requested: device " << change.device << " action " << change.action << "\n";
    }
    return status == 0 ? std::nullopt : std::optional<Failure>(Failure{1, ""});
  }

  // Writes a distinct stereo signal at output times that cross the end of the ring, reads it back
  // at the same input times, then reads again and expects silence.
  std::optional<Failure> loopback(const std::vector<std::string>& args) {
    uint32_t frames = 512, cycles = 64;
    // Walks the arguments in pairs. An odd one at the end is not read here but refused by the size
    // test below.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      uint32_t* target = args[i] == "--frames" ? &frames : args[i] == "--cycles" ? &cycles : nullptr;
      if (target == nullptr || !parse_fourcc(args[i + 1], target)) return Failure{2, "bad option " + args[i]};
    }
    if (args.size() % 2 != 0 || frames == 0 || frames > 16384 || cycles == 0) {
      return Failure{2, "loopback takes --frames 1..16384 and --cycles N"};
    }
    const auto& table = host_.table();
    const AudioServerPlugInDriverRef driver = host_.driver();
    // Fixed object numbers: the test fits a plug-in whose device is 3, with input stream 4 and
    // output stream 8. The tree command shows the numbers a plug-in really uses.
    constexpr AudioObjectID kDevice = 3, kInput = 4, kOutput = 8;
    // IO must be running before the first operation. When it cannot start there is nothing to
    // stop, so this returns directly.
    if (OSStatus status = table.StartIO(driver, kDevice, 1)) {
      out_ << "StartIO: " << fourcc_text(static_cast<uint32_t>(status)) << "\n";
      return Failure{1, ""};
    }
    std::vector<Float32> written(2 * frames), read(2 * frames);
    // Puts sample time 16384 in the middle of the first cycle: 512 frames start at 16128 and run
    // to 16639, so the first write already wraps.
    const double start = 16384.0 - frames / 2.0;
    uint64_t mismatches = 0, leftovers = 0;
    for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
      AudioServerPlugInIOCycleInfo info = {};
      info.mIOCycleCounter = cycle;
      info.mNominalIOBufferFrameSize = frames;
      // Input and output share one time, so the read meets what the same cycle wrote. Cycles
      // follow on without a gap: with 512 frames the second starts at 16640.
      info.mOutputTime.mSampleTime = info.mInputTime.mSampleTime = start + double(cycle) * frames;
      for (uint32_t i = 0; i < frames; ++i) {
        const double t = info.mOutputTime.mSampleTime + i;
        // Each channel has its own wave and pitch, and the phase follows the absolute sample time,
        // so swapped channels or shifted frames show up as differences.
        written[2 * i] = static_cast<Float32>(std::sin(t * 0.0575));
        written[2 * i + 1] = static_cast<Float32>(std::cos(t * 0.0311));
      }
      table.DoIOOperation(driver, kDevice, kOutput, 1, kAudioServerPlugInIOOperationWriteMix, frames, &info,
                          written.data(), nullptr);
      table.DoIOOperation(driver, kDevice, kInput, 1, kAudioServerPlugInIOOperationReadInput, frames, &info,
                          read.data(), nullptr);
      // Compares exactly, with no tolerance: a plug-in that applies a gain or converts the samples
      // on the way counts as a mismatch.
      for (uint32_t i = 0; i < 2 * frames; ++i) mismatches += read[i] != written[i];
      // Reads the same span again, which must now be silent. The buffer still holds the signal
      // from the first read, so a plug-in that leaves it untouched is counted under leftovers too.
      table.DoIOOperation(driver, kDevice, kInput, 1, kAudioServerPlugInIOOperationReadInput, frames, &info,
                          read.data(), nullptr);
      for (Float32 sample : read) leftovers += sample != 0.0f;
    }
    table.StopIO(driver, kDevice, 1);
    const bool matched = mismatches == 0 && leftovers == 0;
    out_ << "loopback: " << cycles << " cycles of " << frames << " frames from sample time " << start << ": "
         << (matched ? "matched" : "MISMATCH") << " (" << mismatches << " samples differed, " << leftovers
         << " samples left after reading)\n";
    return matched ? std::nullopt : std::optional<Failure>(Failure{1, ""});
  }

 private:
  // Sends the same address and qualifier as the read in get, because the size may depend on them.
  // With no qualifier it passes null and size 0.
  OSStatus call_size(const PropertyRequest& request, UInt32* size) {
    return host_.table().GetPropertyDataSize(host_.driver(), request.object, 0, &request.address,
                                             static_cast<UInt32>(request.qualifier.size()),
                                             request.qualifier.empty() ? nullptr : request.qualifier.data(), size);
  }

  // The catalogue's kind; for a custom property, the kind the object's custom list gives it.
  ValueKind kind_for(AudioObjectID object, AudioObjectPropertySelector selector) {
    // The catalogue comes first, so the plug-in is asked for its custom list only about selectors
    // the catalogue does not know.
    if (auto kind = kind_of(selector)) return *kind;
    // Room for 8 entries; a selector beyond those falls through to the list kind below.
    AudioServerPlugInCustomPropertyInfo info[8];
    UInt32 written = 0;
    const AudioObjectPropertyAddress address = {kAudioObjectPropertyCustomPropertyInfoList,
                                                kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (host_.table().GetPropertyData(host_.driver(), object, 0, &address, 0, nullptr, sizeof info, &written, info) == 0) {
      for (UInt32 i = 0; i < written / sizeof info[0]; ++i) {
        if (info[i].mSelector == selector) return ValueKind::kString;  // 'cfst' and 'plst' both are references
      }
    }
    // get prints an unknown selector as 32-bit numbers. encode has no case for this kind, so set
    // refuses the value instead of guessing its layout.
    return ValueKind::kUInt32List;
  }

  // References read out of the plug-in belong to us.
  static void release_references(ValueKind kind, const void* data, UInt32 size) {
    // Leaves other kinds alone, and an answer shorter than a pointer, whose bytes would not make a
    // whole reference.
    if ((kind != ValueKind::kString && kind != ValueKind::kUrl) || size < sizeof(CFObject)) return;
    CFObject object = nullptr;
    std::memcpy(&object, data, sizeof object);
    core::release(object);
  }

  // Gives nothing when the property is missing, the call fails or the size is not exactly that of
  // T. When T is CFObject, the caller owns the reference it gets and must release it.
  template <class T>
  std::optional<T> read_value(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    if (!host_.table().HasProperty(host_.driver(), object, 0, &address)) return std::nullopt;
    T value{};
    UInt32 written = 0;
    if (host_.table().GetPropertyData(host_.driver(), object, 0, &address, 0, nullptr, sizeof value, &written,
                                      &value) != 0 ||
        written != sizeof value) {
      return std::nullopt;
    }
    return value;
  }

  // A failed call gives an empty list, which simply ends that branch of the tree.
  std::vector<AudioObjectID> owned_objects(AudioObjectID object) {
    const AudioObjectPropertyAddress address = {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    // 64 IDs of 4 bytes offer 256 bytes, the most children the tree can show for one object.
    // written tells how many came: 12 bytes are 3 IDs.
    AudioObjectID ids[64];
    UInt32 written = 0;
    if (host_.table().GetPropertyData(host_.driver(), object, 0, &address, 0, nullptr, sizeof ids, &written, ids) != 0) {
      return {};
    }
    return std::vector<AudioObjectID>(ids, ids + written / sizeof ids[0]);
  }

  // Prints the object's line first and then its children two spaces deeper. Depths 0 to 8 are
  // printed, so an object whose only child is itself shows up nine times and then stops.
  void print_object(AudioObjectID object, int depth) {
    if (depth > 8) return;  // a plug-in that owns itself must not loop forever
    out_ << std::string(2 * depth, ' ') << object;
    if (auto cls = read_value<UInt32>(object, kAudioObjectPropertyClass)) out_ << " " << fourcc_text(*cls);
    if (auto name = read_value<CFObject>(object, kAudioObjectPropertyName)) {
      out_ << " " << value_text(ValueKind::kString, &*name, sizeof *name);
      // read_value handed over a reference with the name, and it is given back only after the text
      // is written.
      core::release(*name);
    }
    if (auto owner = read_value<AudioObjectID>(object, kAudioObjectPropertyOwner)) out_ << " owner " << *owner;
    out_ << "\n";
    for (AudioObjectID child : owned_objects(object)) print_object(child, depth + 1);
  }

  PlugInHost& host_;
  std::ostream& out_;
};

}  // namespace

// Returns 0 when every command succeeded, 1 when the last failing one got an error or a mismatch
// from the plug-in, 2 for a wrong command line and 3 when the plug-in could not be opened or
// initialised.
int run_inspector(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) {
    err << kUsage;
    return 2;
  }
  std::string error;
  std::unique_ptr<PlugInHost> host = PlugInHost::open(args[0], &error);
  if (!host) {
    err << "kavren_hal: " << error << "\n";
    return 3;
  }
  if (OSStatus status = host->initialize()) {
    err << "kavren_hal: Initialize answered " << fourcc_text(static_cast<uint32_t>(status)) << "\n";
    return 3;
  }
  Inspector inspector(*host, out);
  int result = 0;
  // Takes one command per round. For "B tree then get 3 lnam", the first round spans index 1 to 2
  // with no arguments; the second begins at 3, ends at 6 and passes "3" and "lnam". begin then
  // becomes 7, past the end.
  for (size_t begin = 1; begin < args.size();) {
    size_t end = begin;
    while (end < args.size() && args[end] != "then") ++end;
    const std::string& command = args[begin];
    const std::vector<std::string> rest(args.begin() + begin + 1, args.begin() + end);
    std::optional<Failure> failure;
    if (command == "tree" && rest.empty()) {
      failure = inspector.tree();
    } else if (command == "get") {
      failure = inspector.get(rest);
    } else if (command == "set") {
      failure = inspector.set(rest);
    } else if (command == "loopback") {
      failure = inspector.loopback(rest);
    } else {
      failure = Failure{2, "unknown command " + command};
    }
    // A wrong command line stops the chain at once, though what earlier commands printed or set
    // remains.
    if (failure && failure->code == 2) {
      err << "kavren_hal: " << failure->message << "\n" << kUsage;
      return 2;
    }
    // Other failures let the chain go on, and a later success does not set the result back to 0.
    if (failure) result = failure->code;
    begin = end + 1;
  }
  return result;
}

}  // namespace kavren::hal
