// libFuzzer target: random object IDs, selectors, scopes, elements, sizes, qualifiers and null
// pointers thrown at the five property entries of the loaded plug-in. Every buffer is a heap block
// of exactly the stated size, so AddressSanitizer sees any overrun. Where the plug-in expects a
// reference (a string or property-list qualifier, a name), the input chooses among real ones:
// the audio server hands over references, never arbitrary bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kavren/core/collections.h>
#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <kavren/hal/audio_constants.h>
#include <kavren/hal/plugin_host.h>
#include <kavren/hal/property_catalogue.h>

namespace {

using namespace kavren;

// One host serves the whole process, so a property set by one input can still hold when the next
// one runs. A failure may therefore depend on inputs that came before it.
std::unique_ptr<hal::PlugInHost> g_host;
// The vector keeps a reference to each object for the life of the process, so the raw pointers
// that block() copies out stay valid during the calls.
std::vector<core::Ref<core::Object>> g_references;

constexpr AudioObjectPropertySelector kCustom = core::fourcc("PCst");

// A random 32-bit selector would almost never hit a known one, so the input picks from this list
// most of the time. A property added to the plug-in is rarely reached until its selector is listed
// here.
const AudioObjectPropertySelector kSelectors[] = {
    kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner, kAudioObjectPropertyName,
    kAudioObjectPropertyModelName, kAudioObjectPropertyManufacturer, kAudioObjectPropertyElementName,
    kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyIdentify, kAudioObjectPropertySerialNumber,
    kAudioObjectPropertyFirmwareVersion, kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyControlList,
    kAudioPlugInPropertyBoxList, kAudioPlugInPropertyTranslateUIDToBox, kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice, kAudioPlugInPropertyResourceBundle, kAudioBoxPropertyBoxUID,
    kAudioBoxPropertyTransportType, kAudioBoxPropertyHasAudio, kAudioBoxPropertyAcquired,
    kAudioBoxPropertyDeviceList, kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID,
    kAudioDevicePropertyRelatedDevices, kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioDevicePropertyLatency, kAudioDevicePropertyStreams,
    kAudioDevicePropertySafetyOffset, kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyIcon,
    kAudioDevicePropertyPreferredChannelsForStereo, kAudioDevicePropertyPreferredChannelLayout,
    kAudioDevicePropertyZeroTimeStampPeriod, kAudioStreamPropertyIsActive, kAudioStreamPropertyDirection,
    kAudioStreamPropertyTerminalType, kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailableVirtualFormats, kAudioStreamPropertyAvailablePhysicalFormats,
    kAudioControlPropertyScope, kAudioControlPropertyElement, kAudioLevelControlPropertyScalarValue,
    kAudioLevelControlPropertyDecibelValue, kAudioLevelControlPropertyDecibelRange,
    kAudioLevelControlPropertyConvertScalarToDecibels, kAudioLevelControlPropertyConvertDecibelsToScalar,
    kAudioBooleanControlPropertyValue, kAudioSelectorControlPropertyCurrentItem,
    kAudioSelectorControlPropertyAvailableItems, kAudioSelectorControlPropertyItemName, kCustom,
};

const AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                                            kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough};

// The selectors named here take an object reference as qualifier. Random bytes in that place would
// crash the plug-in on a pointer that no host would send, and so report a false failure.
bool takes_reference_qualifier(AudioObjectPropertySelector selector) {
  return selector == kAudioPlugInPropertyTranslateUIDToBox || selector == kAudioPlugInPropertyTranslateUIDToDevice ||
         selector == kCustom;
}
// The same rule holds for values passed to a set: a selector whose value is a reference has to be
// listed here, or the fuzzer would hand over a wild pointer.
bool takes_reference_value(AudioObjectPropertySelector selector) {
  return selector == kAudioObjectPropertyName || selector == kCustom;
}
// This decides which results the caller must release. A reference kind left out would show up as a
// leak, and a plain value wrongly included would be released as if it were a pointer. The custom
// selector is named separately because its result is a reference whatever the catalogue says.
bool returns_reference(AudioObjectPropertySelector selector) {
  const auto kind = hal::kind_of(selector);
  return selector == kCustom || (kind && (*kind == hal::ValueKind::kString || *kind == hal::ValueKind::kUrl));
}

// A heap block of exactly `size` bytes (null when the input asks for none) holding random bytes,
// or a real reference where one is expected.
std::unique_ptr<unsigned char[]> block(FuzzedDataProvider& in, uint32_t size, bool reference) {
  // One time in sixteen the block is null. That differs from a block of size 0, for which
  // make_unique still returns a non-null pointer.
  if (in.ConsumeIntegralInRange(0, 15) == 0) return nullptr;
  auto data = std::make_unique<unsigned char[]>(size);  // a block of 0 bytes is valid and empty
  if (reference && size == sizeof(CFObject)) {
    // The range includes size() itself, one past the last index, and that choice stands for a null
    // reference. With the seven objects made at start-up, 0 to 6 pick an object and 7 picks null.
    const size_t which = in.ConsumeIntegralInRange<size_t>(0, g_references.size());
    const CFObject object = which < g_references.size() ? g_references[which].get() : nullptr;
    std::memcpy(data.get(), &object, sizeof object);
  } else {
    // ConsumeBytes returns fewer bytes than asked when the input runs out. The rest of the block
    // stays zero, because make_unique clears it, so the plug-in never reads uninitialised memory
    // from here.
    const std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(size);
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  g_host = hal::PlugInHost::open(KAVREN_AUDIO_BUNDLE, &error);
  if (!g_host || g_host->initialize() != 0) {
    std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
    // Without a loaded driver each input would fail for the wrong reason, so the run ends at once.
    std::abort();
  }
  // The set mixes strings, one of them outside ASCII, with numbers and containers, so the entries
  // also meet real objects of a class they do not expect.
  g_references.push_back(core::String::make("KAVRENAudioBox_UID"));
  g_references.push_back(core::String::make("KAVRENAudioDevice_UID"));
  g_references.push_back(core::String::make("KAVREN 麦克风"));
  g_references.push_back(core::Number::make(7));
  g_references.push_back(core::Number::make_double(0.5));
  core::Ref<core::Dictionary> dictionary = core::Dictionary::make();
  dictionary->set("key", g_references[0].get());
  g_references.push_back(std::move(dictionary));
  g_references.push_back(core::Array::make());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const AudioServerPlugInDriverInterface& driver = g_host->table();
  // One input becomes a sequence of calls, so a set can influence a later get. Each pass consumes
  // at least one byte, which guarantees that the loop ends.
  while (in.remaining_bytes() > 0) {
    int not_the_driver = 0;
    // One call in 32 carries a foreign driver reference. It is kept rare because such a call is
    // expected to be turned away early and exercises little else.
    auto* ref = in.ConsumeIntegralInRange(0, 31) == 0 ? reinterpret_cast<AudioServerPlugInDriverRef>(&not_the_driver)
                                                       : g_host->driver();
    // Half of the IDs fall in 0 to 14, which covers the driver's objects 1 to 12 and the invalid
    // neighbours 0, 13 and 14. The others are arbitrary 32-bit values.
    const AudioObjectID object = in.ConsumeBool() ? in.ConsumeIntegralInRange<AudioObjectID>(0, 14)
                                                  : in.ConsumeIntegral<AudioObjectID>();
    AudioObjectPropertyAddress address;
    // Seven times in eight the selector is a listed one; otherwise it is any 32-bit value.
    address.mSelector = in.ConsumeIntegralInRange(0, 7) != 0 ? in.PickValueInArray(kSelectors)
                                                             : in.ConsumeIntegral<AudioObjectPropertySelector>();
    address.mScope = in.ConsumeBool() ? in.PickValueInArray(kScopes) : in.ConsumeIntegral<AudioObjectPropertyScope>();
    address.mElement = in.ConsumeBool() ? in.ConsumeIntegralInRange<UInt32>(0, 3) : in.ConsumeIntegral<UInt32>();
    const AudioObjectPropertyAddress* address_or_null = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &address;

    // The 8 in the list is the size of a reference on a 64-bit platform, the one size at which
    // block() places a real object.
    const auto qualifier_size = in.ConsumeBool() ? in.PickValueInArray<UInt32>({0, 4, 8}) : in.ConsumeIntegralInRange<UInt32>(0, 24);
    const auto qualifier = block(in, qualifier_size, takes_reference_qualifier(address.mSelector));
    // Neighbours such as 3 and 4, 7 and 8, or 55 and 56 let the input land exactly on a size and
    // one byte short of it, where length checks tend to go wrong.
    const auto data_size = in.ConsumeBool() ? in.PickValueInArray<UInt32>({0, 3, 4, 7, 8, 16, 40, 52, 55, 56, 112})
                                            : in.ConsumeIntegralInRange<UInt32>(0, 160);
    UInt32 out_size = 0;
    Boolean settable = 0;
    // One time in sixteen the entries get a null out pointer. The local size then stays 0, so the
    // checks after a get find nothing to act on.
    const bool out_pointer = in.ConsumeIntegralInRange(0, 15) != 0;

    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        driver.HasProperty(ref, object, 0, address_or_null);
        break;
      case 1:
        driver.IsPropertySettable(ref, object, 0, address_or_null, out_pointer ? &settable : nullptr);
        break;
      case 2:
        driver.GetPropertyDataSize(ref, object, 0, address_or_null, qualifier_size, qualifier.get(),
                                   out_pointer ? &out_size : nullptr);
        break;
      case 3: {
        const auto out = block(in, data_size, false);  // its bytes are the input of in/out conversions
        const OSStatus status = driver.GetPropertyData(ref, object, 0, address_or_null, qualifier_size,
                                                       qualifier.get(), data_size, out_pointer ? &out_size : nullptr,
                                                       out.get());
        // AddressSanitizer catches a write beyond the block, while this check catches a reported
        // size larger than the room even if no byte was written there.
        if (status == 0 && out_size > data_size) std::abort();  // wrote past the room it was given
        // Before a successful get the block holds bytes of the input. Releasing is right only when
        // the call succeeded, reported exactly one reference and the selector returns one;
        // otherwise the fuzzer would release a made-up pointer.
        if (status == 0 && out_size == sizeof(CFObject) && returns_reference(address.mSelector)) {
          CFObject received = nullptr;
          std::memcpy(&received, out.get(), sizeof received);
          core::release(received);
        }
        break;
      }
      case 4: {
        // The block is freed at the end of this case, but an object it points to stays alive
        // through g_references.
        const auto value = block(in, data_size, takes_reference_value(address.mSelector));
        driver.SetPropertyData(ref, object, 0, address_or_null, qualifier_size, qualifier.get(), data_size,
                               value.get());
        break;
      }
    }
  }
  // The host outlives the input, so its records are dropped here instead of piling up over a long
  // run.
  g_host->clear_records();
  return 0;
}
