// The property surface as a client sees it: identity of every object, argument checks, sizes,
// truncation, qualifiers and the device's scope rules.
#include <mutex>
#include <optional>
#include <vector>

#include <kavren/core/log.h>
#include <kavren/core/number.h>
#include <kavren/hal/fourcc_text.h>

#include "driver_fixture.h"

namespace kavren::audio::testing {
namespace {

using PropertySurfaceTest = DriverTest;

// Views a reply as consecutive 32-bit words, so ID lists, formats and doubles can share one
// comparison. The division drops a trailing part word; a 52-byte channel layout gives 13 words,
// and a reply of size 0 gives an empty vector.
std::vector<UInt32> words(const Got& got) {
  std::vector<UInt32> out(got.size / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = got.as<UInt32>(static_cast<UInt32>(4 * i));
  return out;
}

TEST_F(PropertySurfaceTest, EveryObjectReportsBaseClassClassAndOwner) {
  struct Identity {
    AudioObjectID object;
    AudioClassID base_class, class_id;
    AudioObjectID owner;
  };
  // The box and the device are siblings under the plug-in, while the streams and controls belong
  // to the device. The controls report three different base classes (level, boolean, selector), so
  // a new control needs the base that fits its class. Owner 0 marks the plug-in as the root.
  const Identity objects[] = {
      {kPlugIn, kAudioObjectClassID, kAudioPlugInClassID, 0},
      {kBox, kAudioObjectClassID, kAudioBoxClassID, kPlugIn},
      {kDevice, kAudioObjectClassID, kAudioDeviceClassID, kPlugIn},
      {kInputStream, kAudioObjectClassID, kAudioStreamClassID, kDevice},
      {kOutputStream, kAudioObjectClassID, kAudioStreamClassID, kDevice},
      {kInputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kDevice},
      {kOutputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kDevice},
      {kInputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kDevice},
      {kOutputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kDevice},
      {kInputSource, kAudioSelectorControlClassID, kAudioDataSourceControlClassID, kDevice},
      {kOutputSource, kAudioSelectorControlClassID, kAudioDataSourceControlClassID, kDevice},
      {kPlayThru, kAudioSelectorControlClassID, kAudioDataDestinationControlClassID, kDevice},
  };
  for (const Identity& expected : objects) {
    SCOPED_TRACE(expected.object);
    for (AudioObjectPropertySelector selector :
         {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner}) {
      EXPECT_TRUE(has(expected.object, address(selector)));
      // Starts at 1 so that the expected 0 can come only from the driver writing it. A call that
      // returned success and left the flag alone would fail here.
      Boolean settable = 1;
      const AudioObjectPropertyAddress a = address(selector);
      EXPECT_EQ(driver().IsPropertySettable(ref(), expected.object, 0, &a, &settable), 0);
      EXPECT_EQ(settable, 0);
    }
    EXPECT_EQ(get(expected.object, kAudioObjectPropertyBaseClass).as<UInt32>(), expected.base_class);
    EXPECT_EQ(get(expected.object, kAudioObjectPropertyClass).as<UInt32>(), expected.class_id);
    const Got owner = get(expected.object, kAudioObjectPropertyOwner);
    // An owner is a single object ID; the size check keeps a longer or empty reply from passing on
    // its first four bytes.
    EXPECT_EQ(owner.size, 4u);
    EXPECT_EQ(owner.as<AudioObjectID>(), expected.owner);
  }
}

// Works out the order of checks by giving calls two faults at once and seeing which status wins:
// driver reference, address, out pointers, object, then selector. Clients see these statuses, so
// reordering the checks in any entry changes the surface.
TEST_F(PropertySurfaceTest, EntriesCheckTheirArgumentsInOrder) {
  const AudioObjectPropertyAddress name = address(kAudioObjectPropertyName);
  const AudioObjectPropertyAddress unknown = address(core::fourcc("zzzz"));
  int not_the_driver = 0;
  // The address of a live local, which therefore differs from ref(). It points at an int and not
  // at a driver interface, so the entries have to compare this pointer and not call through it.
  auto* wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&not_the_driver);
  Boolean settable = 0;
  UInt32 size = 0;
  unsigned char data[16] = {};

  EXPECT_FALSE(driver().HasProperty(wrong, kBox, 0, &name));
  EXPECT_FALSE(driver().HasProperty(ref(), kBox, 0, nullptr));
  EXPECT_FALSE(driver().HasProperty(ref(), 0, 0, &name));
  // The tests use object IDs 1 to 12, so 0 and 13 are the nearest values outside the range on
  // either side.
  EXPECT_FALSE(driver().HasProperty(ref(), 13, 0, &name));
  EXPECT_FALSE(driver().HasProperty(ref(), kBox, 0, &unknown));

  // One row of bad arguments with the status expected from each of the four entries. The statuses
  // are separate fields because SetPropertyData has no out pointers: with those missing and object
  // 0, the other three answer kIllegal while it goes on to kBadObject.
  struct Case {
    const char* what;
    OSStatus settable, size, get, set;
    AudioServerPlugInDriverRef driver;
    AudioObjectID object;
    const AudioObjectPropertyAddress* address;
    // False passes null for the settable flag, the size and the data buffer together; the two
    // calls after the loop then drop one pointer at a time.
    bool out_pointers;
  };
  // In the first row a null address is also passed, yet kBadObject wins, so the driver is checked
  // before the address. In the second, object 0 is also passed, yet kIllegal wins, so the address
  // is checked before the object.
  const Case cases[] = {
      {"wrong driver, no address", kBadObject, kBadObject, kBadObject, kBadObject, wrong, kBox, nullptr, true},
      {"no address, bad object", kIllegal, kIllegal, kIllegal, kIllegal, ref(), 0, nullptr, true},
      {"no out pointers, bad object", kIllegal, kIllegal, kIllegal, kBadObject, ref(), 0, &name, false},
      {"object 0", kBadObject, kBadObject, kBadObject, kBadObject, ref(), 0, &name, true},
      {"object 13", kBadObject, kBadObject, kBadObject, kBadObject, ref(), 13, &name, true},
      {"unknown selector", kUnknown, kUnknown, kUnknown, kUnknown, ref(), kBox, &unknown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(driver().IsPropertySettable(c.driver, c.object, 0, c.address, c.out_pointers ? &settable : nullptr),
              c.settable);
    EXPECT_EQ(driver().GetPropertyDataSize(c.driver, c.object, 0, c.address, 0, nullptr,
                                           c.out_pointers ? &size : nullptr),
              c.size);
    EXPECT_EQ(driver().GetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, sizeof data,
                                       c.out_pointers ? &size : nullptr, c.out_pointers ? data : nullptr),
              c.get);
    // Four bytes would be the wrong size for a name, but the rows never get that far: the object
    // or selector is refused first, so the unknown selector gives kUnknown and not kBadSize.
    EXPECT_EQ(driver().SetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, 4, data), c.set);
  }
  // Get needs both out pointers.
  EXPECT_EQ(driver().GetPropertyData(ref(), kBox, 0, &name, 0, nullptr, 8, &size, nullptr), kIllegal);
  EXPECT_EQ(driver().GetPropertyData(ref(), kBox, 0, &name, 0, nullptr, 8, nullptr, data), kIllegal);
  // Set of a property that is not settable; then a settable one with a wrong size, then no data.
  const AudioObjectPropertyAddress model = address(kAudioObjectPropertyModelName);
  // Eight bytes is the size of a string reference, so the size is not at fault here; kUnknown
  // comes from the model name not being settable, the same answer as for a selector the box does
  // not have.
  EXPECT_EQ(driver().SetPropertyData(ref(), kBox, 0, &model, 0, nullptr, 8, data), kUnknown);
  EXPECT_EQ(driver().SetPropertyData(ref(), kBox, 0, &name, 0, nullptr, 4, data), kBadSize);
  // The size is right for a name, which leaves the null data pointer as the one fault.
  EXPECT_EQ(driver().SetPropertyData(ref(), kBox, 0, &name, 0, nullptr, 8, nullptr), kIllegal);
}

// One read of a property into a buffer of a given size, and what must come back. When status is
// not 0, the test stops before looking at size and words.
struct SizeCase {
  // Also becomes the test's name suffix through the generator at the end of the table, so it has
  // to be unique there and made of letters, digits and underscores.
  const char* what;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  // Bytes offered to the driver, often one less than an entry or value needs, to hit the boundary.
  UInt32 room;
  OSStatus status;
  UInt32 size;
  // Left empty by {} where the value is a reference, whose bits differ from run to run, or where
  // the size alone is of interest.
  std::optional<std::vector<UInt32>> words;  // the value as 32-bit words, where it is checked
};

// TEST_P needs a class that is both a fixture and a source of parameters; this joins the loaded
// driver to the table rows.
class SizeRuleTest : public DriverTest, public ::testing::WithParamInterface<SizeCase> {};

// Two rules meet here. Most lists are cut to the whole entries that fit, so 7 bytes of room for
// 4-byte IDs gives 4 bytes and success, and 3 bytes gives 0 and success. Single values fail with
// kBadSize when they do not fit. The box's device list and the custom property list follow the
// second rule: 3 and 11 bytes fail instead of returning an empty list.
TEST_P(SizeRuleTest, GetWritesWholeEntriesOrFailsForFixedValues) {
  const SizeCase& c = GetParam();
  Got got = get(c.object, c.selector, {.room = c.room, .scope = c.scope});
  EXPECT_EQ(got.status, c.status);
  if (c.status != 0) {
    // A fresh Got holds the buffer as it stands before a call, so equality means that the refused
    // read left every byte alone.
    EXPECT_EQ(got.bytes, Got{}.bytes) << "nothing is written on failure";
    return;
  }
  EXPECT_EQ(got.size, c.size);
  if (c.words) {
    EXPECT_EQ(words(got), *c.words);
  }
  // These two replies hand the caller a reference that it must release. The selector has to be
  // tested as well as the size, because other replies are also 8 bytes long, such as two object
  // IDs or a sample rate, and must not be treated as pointers.
  if (got.size == sizeof(CFObject) && (c.selector == kAudioPlugInPropertyResourceBundle ||
                                       c.selector == kAudioBoxPropertyBoxUID)) {
    core::release(got.as<CFObject>());
  }
}

constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal, kIn = kAudioObjectPropertyScopeInput,
                                   kOut = kAudioObjectPropertyScopeOutput, kThru = kAudioObjectPropertyScopePlayThrough;

// Copies the bytes of the doubles, two words for each, so the expected words follow the machine's
// own byte order. On a little-endian machine 48000.0 becomes 0 and 0x40E77000, the same pair that
// opens the Format40 row.
std::vector<UInt32> float64_words(std::initializer_list<Float64> values) {
  std::vector<UInt32> out(values.size() * 2);
  std::memcpy(out.data(), std::data(values), out.size() * 4);
  return out;
}

// The rooms follow from the entry sizes. A rate range is two doubles, 16 bytes, so 24 bytes hold
// one range and 32 hold both. A ranged format is 40 + 16 = 56 bytes, so 55 hold none. The layout
// is a 12-byte header and two 20-byte channel descriptions, 52 bytes: 51 fails and 56 still
// reports 52. Owned objects depend on scope: input gives 4 to 7, output 8 to 11, play-through
// none, and global adds object 12, which neither direction lists.
INSTANTIATE_TEST_SUITE_P(
    Rooms, SizeRuleTest,
    ::testing::Values(
        SizeCase{"PlugInOwned8", kPlugIn, kAudioObjectPropertyOwnedObjects, kGlob, 8, 0, 8, {{2, 3}}},
        SizeCase{"PlugInOwned4", kPlugIn, kAudioObjectPropertyOwnedObjects, kGlob, 4, 0, 4, {{2}}},
        SizeCase{"PlugInOwned0", kPlugIn, kAudioObjectPropertyOwnedObjects, kGlob, 0, 0, 0, {{}}},
        SizeCase{"PlugInDevices", kPlugIn, kAudioPlugInPropertyDeviceList, kGlob, 7, 0, 4, {{3}}},
        SizeCase{"BoxList3", kPlugIn, kAudioPlugInPropertyBoxList, kGlob, 3, 0, 0, {{}}},
        SizeCase{"ResourceBundle4", kPlugIn, kAudioPlugInPropertyResourceBundle, kGlob, 4, kBadSize, 0, {}},
        SizeCase{"ResourceBundle8", kPlugIn, kAudioPlugInPropertyResourceBundle, kGlob, 8, 0, 8, {}},
        SizeCase{"CustomInfo11", kPlugIn, kAudioObjectPropertyCustomPropertyInfoList, kGlob, 11, kBadSize, 0, {}},
        SizeCase{"CustomInfo12", kPlugIn, kAudioObjectPropertyCustomPropertyInfoList, kGlob, 12, 0, 12,
                 {{core::fourcc("PCst"), core::fourcc("cfst"), core::fourcc("plst")}}},
        SizeCase{"BoxUID7", kBox, kAudioBoxPropertyBoxUID, kGlob, 7, kBadSize, 0, {}},
        SizeCase{"BoxUID8", kBox, kAudioBoxPropertyBoxUID, kGlob, 8, 0, 8, {}},
        SizeCase{"BoxDevices3", kBox, kAudioBoxPropertyDeviceList, kGlob, 3, kBadSize, 0, {}},
        SizeCase{"BoxDevices4", kBox, kAudioBoxPropertyDeviceList, kGlob, 4, 0, 4, {{3}}},
        SizeCase{"BoxOwned", kBox, kAudioObjectPropertyOwnedObjects, kGlob, 32, 0, 0, {{}}},
        SizeCase{"Transport3", kBox, kAudioBoxPropertyTransportType, kGlob, 3, kBadSize, 0, {}},
        SizeCase{"Controls8", kDevice, kAudioObjectPropertyControlList, kGlob, 8, 0, 8, {{5, 6}}},
        SizeCase{"Controls0", kDevice, kAudioObjectPropertyControlList, kGlob, 0, 0, 0, {{}}},
        SizeCase{"Controls32", kDevice, kAudioObjectPropertyControlList, kGlob, 32, 0, 28, {{5, 6, 7, 9, 10, 11, 12}}},
        SizeCase{"Related2", kDevice, kAudioDevicePropertyRelatedDevices, kGlob, 2, 0, 0, {{}}},
        SizeCase{"OwnedGlobal36", kDevice, kAudioObjectPropertyOwnedObjects, kGlob, 36, 0, 36,
                 {{4, 5, 6, 7, 8, 9, 10, 11, 12}}},
        SizeCase{"OwnedGlobal32", kDevice, kAudioObjectPropertyOwnedObjects, kGlob, 32, 0, 32,
                 {{4, 5, 6, 7, 8, 9, 10, 11}}},
        SizeCase{"OwnedInput", kDevice, kAudioObjectPropertyOwnedObjects, kIn, 36, 0, 16, {{4, 5, 6, 7}}},
        SizeCase{"OwnedOutput", kDevice, kAudioObjectPropertyOwnedObjects, kOut, 36, 0, 16, {{8, 9, 10, 11}}},
        SizeCase{"OwnedPlayThru", kDevice, kAudioObjectPropertyOwnedObjects, kThru, 36, 0, 0, {{}}},
        SizeCase{"StreamsGlobal", kDevice, kAudioDevicePropertyStreams, kGlob, 8, 0, 8, {{4, 8}}},
        SizeCase{"StreamsOutput8", kDevice, kAudioDevicePropertyStreams, kOut, 8, 0, 4, {{8}}},
        SizeCase{"StreamsInput", kDevice, kAudioDevicePropertyStreams, kIn, 8, 0, 4, {{4}}},
        SizeCase{"Rates24", kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlob, 24, 0, 16,
                 float64_words({44100.0, 44100.0})},
        SizeCase{"Rates32", kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlob, 32, 0, 32,
                 float64_words({44100.0, 44100.0, 48000.0, 48000.0})},
        SizeCase{"Rate7", kDevice, kAudioDevicePropertyNominalSampleRate, kGlob, 7, kBadSize, 0, {}},
        SizeCase{"Rate8", kDevice, kAudioDevicePropertyNominalSampleRate, kGlob, 8, 0, 8, float64_words({48000.0})},
        SizeCase{"Stereo", kDevice, kAudioDevicePropertyPreferredChannelsForStereo, kOut, 8, 0, 8, {{1, 2}}},
        SizeCase{"Layout51", kDevice, kAudioDevicePropertyPreferredChannelLayout, kOut, 51, kBadSize, 0, {}},
        SizeCase{"Layout56", kDevice, kAudioDevicePropertyPreferredChannelLayout, kOut, 56, 0, 52,
                 {{0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0}}},
        SizeCase{"Period", kDevice, kAudioDevicePropertyZeroTimeStampPeriod, kGlob, 4, 0, 4, {{16384}}},
        SizeCase{"Formats56", kOutputStream, kAudioStreamPropertyAvailableVirtualFormats, kGlob, 56, 0, 56, {}},
        SizeCase{"Formats55", kInputStream, kAudioStreamPropertyAvailablePhysicalFormats, kGlob, 55, 0, 0, {{}}},
        SizeCase{"Format39", kInputStream, kAudioStreamPropertyVirtualFormat, kGlob, 39, kBadSize, 0, {}},
        SizeCase{"Format40", kInputStream, kAudioStreamPropertyPhysicalFormat, kGlob, 40, 0, 40,
                 {{0, 0x40E77000, core::fourcc("lpcm"), 9, 8, 1, 8, 2, 32, 0}}},
        SizeCase{"DecibelRange", kInputVolume, kAudioLevelControlPropertyDecibelRange, kGlob, 16, 0, 16,
                 float64_words({-96.0, 6.0})},
        SizeCase{"Items7", kPlayThru, kAudioSelectorControlPropertyAvailableItems, kGlob, 7, 0, 4, {{0}}},
        SizeCase{"Items16", kInputSource, kAudioSelectorControlPropertyAvailableItems, kGlob, 16, 0, 16,
                 {{0, 1, 2, 3}}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.what; });

// The size query has no buffer to fit, so it reports the untruncated value: 9 owned objects x 4 =
// 36, 7 controls x 4 = 28, 2 formats x 56 = 112. The UID translation and the item name answer too,
// although no qualifier is given here, while reading their values needs one.
TEST_F(PropertySurfaceTest, DataSizesAreThoseOfTheWholeValue) {
  struct Case {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 size;
  };
  const Case cases[] = {
      {kPlugIn, kAudioObjectPropertyOwnedObjects, kGlob, 8},  {kPlugIn, kAudioPlugInPropertyDeviceList, kGlob, 4},
      {kPlugIn, kAudioPlugInPropertyTranslateUIDToBox, kGlob, 4},
      {kPlugIn, kAudioObjectPropertyCustomPropertyInfoList, kGlob, 12},
      {kBox, kAudioObjectPropertyName, kGlob, 8},           {kBox, kAudioBoxPropertyDeviceList, kGlob, 4},
      {kBox, kAudioObjectPropertyOwnedObjects, kGlob, 0},    {kDevice, kAudioObjectPropertyOwnedObjects, kGlob, 36},
      {kDevice, kAudioObjectPropertyOwnedObjects, kIn, 16},  {kDevice, kAudioObjectPropertyOwnedObjects, kThru, 0},
      {kDevice, kAudioDevicePropertyStreams, kOut, 4},       {kDevice, kAudioDevicePropertyStreams, kThru, 0},
      {kDevice, kAudioObjectPropertyControlList, kGlob, 28}, {kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlob, 32},
      {kDevice, kAudioDevicePropertyPreferredChannelLayout, kGlob, 52},
      {kDevice, kAudioDevicePropertyIcon, kGlob, 8},         {kInputStream, kAudioStreamPropertyVirtualFormat, kGlob, 40},
      {kOutputStream, kAudioStreamPropertyAvailablePhysicalFormats, kGlob, 112},
      {kOutputVolume, kAudioLevelControlPropertyDecibelRange, kGlob, 16},
      {kPlayThru, kAudioSelectorControlPropertyAvailableItems, kGlob, 16},
      {kPlayThru, kAudioSelectorControlPropertyItemName, kGlob, 8},
  };
  for (const Case& c : cases) {
    // Several rows share a selector or an object, so a failure names both.
    SCOPED_TRACE(hal::fourcc_text(c.selector) + " of " + std::to_string(c.object));
    // No row expects 999, so a call that succeeds without writing the size fails, including in the
    // rows that expect 0.
    UInt32 size = 999;
    EXPECT_EQ(size_of(c.object, address(c.selector, c.scope), &size), 0);
    EXPECT_EQ(size, c.size);
  }
}

// For these selectors HasProperty answers yes in the input and output scopes and no in the global
// and play-through scopes, yet reading in the global scope still succeeds. Presence and reading
// are thus separate decisions: moving the scope test into the shared lookup would break the reads.
TEST_F(PropertySurfaceTest, DeviceScopeRulesDecidePresenceButNotValues) {
  for (AudioObjectPropertySelector selector :
       {kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
        kAudioDevicePropertyLatency, kAudioDevicePropertySafetyOffset, kAudioDevicePropertyPreferredChannelsForStereo,
        kAudioDevicePropertyPreferredChannelLayout}) {
    SCOPED_TRACE(hal::fourcc_text(selector));
    EXPECT_TRUE(has(kDevice, address(selector, kIn)));
    EXPECT_TRUE(has(kDevice, address(selector, kOut)));
    EXPECT_FALSE(has(kDevice, address(selector, kGlob)));
    EXPECT_FALSE(has(kDevice, address(selector, kThru)));
    EXPECT_EQ(get(kDevice, selector, {.scope = kGlob}).status, 0);
  }
  // The second word is the right channel, 2, the same as the output scope gives in the Stereo row.
  EXPECT_EQ(get(kDevice, kAudioDevicePropertyPreferredChannelsForStereo, {.scope = kGlob}).as<UInt32>(4), 2u);
  // The contrast: a device property outside the list above is present in the play-through scope
  // too.
  EXPECT_TRUE(has(kDevice, address(kAudioDevicePropertyNominalSampleRate, kThru)));
}

// Elements 0 to 2 exist and have names. Element 7 is reported as absent, but reading its name
// still succeeds and gives a placeholder text.
TEST_F(PropertySurfaceTest, ElementNamesByElement) {
  const std::pair<UInt32, const char*> names[] = {{0, "Master"}, {1, "Left"}, {2, "Right"}, {7, "unknown"}};
  for (const auto& [element, name] : names) {
    EXPECT_EQ(text(kDevice, kAudioObjectPropertyElementName, {.element = element}), name);
    EXPECT_EQ(has(kDevice, address(kAudioObjectPropertyElementName, kGlob, element)), element <= 2);
  }
}

// Qualifiers: the UID translations take a string, the item name a UInt32 item.
TEST_F(PropertySurfaceTest, QualifiersAreCheckedBeforeTheValue) {
  const core::Ref<core::String> box_uid = core::String::make("KAVRENAudioBox_UID");
  const core::Ref<core::String> device_uid = core::String::make("KAVRENAudioDevice_UID");
  // Equals the device UID but for a trailing space, so a prefix match or a trimmed comparison
  // would wrongly find the device.
  const core::Ref<core::String> other = core::String::make("KAVRENAudioDevice_UID ");
  const core::Ref<core::Number> number = core::Number::make(3);
  // A qualifier is passed as the address of a variable that holds the reference, which is why each
  // object needs a plain variable here and why its size is 8. The Ref objects above keep the
  // references alive through the calls.
  const CFObject box_q = box_uid.get(), device_q = device_uid.get(), other_q = other.get(), number_q = number.get();
  const CFObject null_q = nullptr;
  const UInt32 item3 = 3, item4 = 4;
  // Holds a valid item number, 3, so that its width is the sole fault: the item must be exactly 4
  // bytes, not at least 4.
  const UInt64 wide_item = 3;
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    const void* qualifier;
    UInt32 qualifier_size;
    OSStatus status;
    UInt32 value;
  };
  // A UID that matches nothing is an answer, not an error: status 0 and object 0, also for a null
  // reference or an object that is not a string. Failures are kept for the qualifier's form, where
  // a null pointer counts as kBadSize whatever size is stated. Item 4 has the right form but lies
  // past the last item, 3, hence kIllegal.
  const Case cases[] = {
      {"box uid", kPlugIn, kAudioPlugInPropertyTranslateUIDToBox, &box_q, 8, 0, kBox},
      {"device uid to box", kPlugIn, kAudioPlugInPropertyTranslateUIDToBox, &device_q, 8, 0, 0},
      {"device uid", kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, &device_q, 8, 0, kDevice},
      {"other string", kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, &other_q, 8, 0, 0},
      {"not a string", kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, &number_q, 8, 0, 0},
      {"null string", kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, &null_q, 8, 0, 0},
      {"qualifier of 4", kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, &device_q, 4, kBadSize, 0},
      {"no qualifier", kPlugIn, kAudioPlugInPropertyTranslateUIDToBox, nullptr, 8, kBadSize, 0},
      {"item 4", kInputSource, kAudioSelectorControlPropertyItemName, &item4, 4, kIllegal, 0},
      {"item of 8 bytes", kInputSource, kAudioSelectorControlPropertyItemName, &wide_item, 8, kBadSize, 0},
      {"no item", kInputSource, kAudioSelectorControlPropertyItemName, nullptr, 4, kBadSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Got got = get(c.object, c.selector, {.qualifier = c.qualifier, .qualifier_size = c.qualifier_size});
    EXPECT_EQ(got.status, c.status);
    // The value means something only after success; the rows that fail carry 0 there as a filler.
    if (c.status == 0) {
      EXPECT_EQ(got.as<UInt32>(), c.value);
    }
  }
  // The play-through destination shares its item names with the two data sources, so the text is
  // the same for the three controls.
  for (AudioObjectID control : {kInputSource, kOutputSource, kPlayThru}) {
    EXPECT_EQ(text(control, kAudioSelectorControlPropertyItemName, {.qualifier = &item3, .qualifier_size = 4}),
              "Data Source Item 3");
  }
  // Room below a string's size fails before the item is looked at.
  EXPECT_EQ(get(kInputSource, kAudioSelectorControlPropertyItemName, {.room = 7, .qualifier = &item4, .qualifier_size = 4}).status,
            kBadSize);
}

// The custom property shows its property-list qualifier on every use and keeps nothing.
TEST_F(PropertySurfaceTest, CustomPropertyShowsItsQualifier) {
  std::vector<std::string> shown;
  std::mutex mutex;
  // The sink refers to the list and the mutex above, so it is declared after them and is removed
  // before they are destroyed.
  log::ScopedSink sink([&](const log::Record& record) {
    // The driver may log from a thread other than this one, so the list is guarded both here and
    // where it is compared.
    std::lock_guard<std::mutex> lock(mutex);
    // Keeping one level lets the test compare the exact list; messages of other levels cannot
    // upset it.
    if (record.level == log::Level::kDiagnostic) shown.push_back(record.message);
  });
  const core::Ref<core::Number> qualifier = core::Number::make(42);
  const core::Ref<core::String> value = core::String::make("new value");
  const CFObject q = qualifier.get(), v = value.get();
  const AudioObjectPropertyAddress custom = address(core::fourcc("PCst"));
  UInt32 size = 0;

  // Even the size query insists on the qualifier: none and a 4-byte one are refused, and the full
  // 8-byte reference is accepted.
  EXPECT_EQ(driver().GetPropertyDataSize(ref(), kPlugIn, 0, &custom, 0, nullptr, &size), kBadSize);
  EXPECT_EQ(driver().GetPropertyDataSize(ref(), kPlugIn, 0, &custom, 4, &q, &size), kBadSize);
  EXPECT_EQ(driver().GetPropertyDataSize(ref(), kPlugIn, 0, &custom, 8, &q, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(get(kPlugIn, core::fourcc("PCst"), {.room = 7, .qualifier = &q, .qualifier_size = 8}).status, kBadSize);
  EXPECT_EQ(text(kPlugIn, core::fourcc("PCst"), {.qualifier = &q, .qualifier_size = 8}),
            "NullAudio PlugIn Custom Property");
  // The qualifier's size is wrong here and the data's size in the next call; both give kBadSize,
  // and neither adds to the list compared below.
  EXPECT_EQ(driver().SetPropertyData(ref(), kPlugIn, 0, &custom, 4, &q, 8, &v), kBadSize);
  EXPECT_EQ(driver().SetPropertyData(ref(), kPlugIn, 0, &custom, 8, &q, 4, &v), kBadSize);
  EXPECT_EQ(driver().SetPropertyData(ref(), kPlugIn, 0, &custom, 8, &q, 8, &v), 0);
  // The one remaining reference is the test's own, so the set kept no hold on the value after
  // showing it.
  EXPECT_EQ(core::retain_count(value.get()), 1) << "nothing is stored";
  std::lock_guard<std::mutex> lock(mutex);
  // The three 42s match the three calls that succeed, the size query, the get and the set, and the
  // last entry is the data of the set. The refused calls add nothing, so the sizes have to be
  // checked before anything is shown.
  EXPECT_EQ(shown, (std::vector<std::string>{"42", "42", "42", "new value"}));
  // Although the set succeeds, nothing has changed, so the host is not told of a change.
  EXPECT_TRUE(host_->notifications().empty());
}

}  // namespace
}  // namespace kavren::audio::testing
