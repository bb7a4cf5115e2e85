// The audio server's public constants that a driver and its host exchange: statuses, class IDs,
// scopes, property selectors, format and IO codes, and the interface UUIDs. Four-character codes
// are big-endian packings of their characters.
#pragma once

#include <kavren/core/object.h>

#include "kavren/hal/audio_types.h"

// Statuses.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// The characters are ASCII, so the top byte stays below 0x80 and the code fits the signed OSStatus
// as a positive number: 'what' packs to 0x77686174, which is 2003329396. The codes down to '!dat'
// are positive for the same reason, so a failure test has to compare with 0 and not look for a
// negative value.
inline constexpr OSStatus kAudioHardwareUnspecifiedError = kavren::core::fourcc("what");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = kavren::core::fourcc("who?");
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = kavren::core::fourcc("!siz");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = kavren::core::fourcc("nope");
inline constexpr OSStatus kAudioHardwareBadObjectError = kavren::core::fourcc("!obj");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = kavren::core::fourcc("unop");
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = kavren::core::fourcc("!dat");
// Unlike the statuses above, this one has the top bit set. The literal is too large for a positive
// int32_t, hence the explicit cast, which yields -2147483644. QueryInterface returns HRESULT, so
// the sign convention there differs from that of the OSStatus slots.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// Objects, classes and elements.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// Fixed by the boundary: a host knows this ID before it has asked the driver anything and finds
// the other objects from it. A driver must give its boxes, devices, streams and controls other
// IDs, and never 0, which stands for no object.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;
// Element 0 addresses the object as a whole; individual channels count from 1.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr AudioClassID kAudioObjectClassID = kavren::core::fourcc("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = kavren::core::fourcc("aplg");
inline constexpr AudioClassID kAudioBoxClassID = kavren::core::fourcc("abox");
inline constexpr AudioClassID kAudioDeviceClassID = kavren::core::fourcc("adev");
inline constexpr AudioClassID kAudioStreamClassID = kavren::core::fourcc("astr");
// A base class: a volume control reports 'vlme' as its class and this as its base class, so a host
// that knows only level controls can still use it.
inline constexpr AudioClassID kAudioLevelControlClassID = kavren::core::fourcc("levl");
inline constexpr AudioClassID kAudioVolumeControlClassID = kavren::core::fourcc("vlme");
// Base class of the mute control, in the same way as the level class is for volume.
inline constexpr AudioClassID kAudioBooleanControlClassID = kavren::core::fourcc("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = kavren::core::fourcc("mute");
// Base class of both the data source and the data destination control, which share the selector
// properties further down.
inline constexpr AudioClassID kAudioSelectorControlClassID = kavren::core::fourcc("slct");
inline constexpr AudioClassID kAudioDataSourceControlClassID = kavren::core::fourcc("dsrc");
inline constexpr AudioClassID kAudioDataDestinationControlClassID = kavren::core::fourcc("dest");

// Scopes.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = kavren::core::fourcc("glob");
// Input and output scopes pick one side of a device, so the same selector can give different
// answers under each, for example a different stream list.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = kavren::core::fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = kavren::core::fourcc("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = kavren::core::fourcc("ptru");

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = kavren::core::fourcc("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = kavren::core::fourcc("clas");
// The characters do not resemble the name, so a log that shows 'stdv' is a request for the owner's
// object ID, not for a device.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = kavren::core::fourcc("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = kavren::core::fourcc("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = kavren::core::fourcc("lmod");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = kavren::core::fourcc("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = kavren::core::fourcc("lchn");
// The value is an array of AudioObjectID, 4 bytes each, so its size varies with the object: three
// owned objects take 12 bytes. Hosts ask GetPropertyDataSize first to size the buffer.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = kavren::core::fourcc("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = kavren::core::fourcc("iden");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = kavren::core::fourcc("snum");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = kavren::core::fourcc("fwvn");
// The value is an array of AudioServerPlugInCustomPropertyInfo, 12 bytes per entry, so two custom
// properties take 24 bytes.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = kavren::core::fourcc("cust");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = kavren::core::fourcc("ctrl");

// Plug-in properties.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = kavren::core::fourcc("box#");
// The UID to look up arrives as the qualifier, not in the data buffer; the answer is an object ID,
// with kAudioObjectUnknown when no box matches.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = kavren::core::fourcc("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = kavren::core::fourcc("dev#");
// Works as the box translation does: UID in the qualifier, device ID or kAudioObjectUnknown in the
// data.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = kavren::core::fourcc("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = kavren::core::fourcc("rsrc");

// Box properties.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyBoxUID = kavren::core::fourcc("buid");
// Has the same value as kAudioDevicePropertyTransportType. A switch that lists both as case labels
// does not compile, so dispatch on the object first and on the selector second.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyTransportType = kavren::core::fourcc("tran");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasAudio = kavren::core::fourcc("bhau");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasVideo = kavren::core::fourcc("bhvi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasMIDI = kavren::core::fourcc("bhmi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyIsProtected = kavren::core::fourcc("bpro");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquired = kavren::core::fourcc("bxon");
// Differs from 'bxon' only in the last character, yet it is a separate property and not the off
// state of acquisition.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquisitionFailed = kavren::core::fourcc("bxof");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = kavren::core::fourcc("bdv#");

// Device properties.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = kavren::core::fourcc("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = kavren::core::fourcc("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = kavren::core::fourcc("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = kavren::core::fourcc("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = kavren::core::fourcc("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = kavren::core::fourcc("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = kavren::core::fourcc("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = kavren::core::fourcc("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = kavren::core::fourcc("sflt");
// Shares 'ltnc' with kAudioStreamPropertyLatency; only the object ID in the request tells device
// latency from stream latency.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = kavren::core::fourcc("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = kavren::core::fourcc("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = kavren::core::fourcc("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = kavren::core::fourcc("nsrt");
// An array of AudioValueRange, 16 bytes each. A single fixed rate is a range whose ends are equal,
// so offering 44100 and 48000 takes two entries and 32 bytes.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = kavren::core::fourcc("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = kavren::core::fourcc("icon");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = kavren::core::fourcc("hidn");
// Two UInt32 channel numbers, left then right, counted from 1; the ordinary stereo pair is 1 and
// 2.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = kavren::core::fourcc("dch2");
// The value is an AudioChannelLayout, here always 52 bytes: a 12-byte head and two descriptions of
// 20 bytes.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = kavren::core::fourcc("srnd");
// The number of frames between successive zero time stamps. The sample times from GetZeroTimeStamp
// must advance in multiples of it: with a period of 24000 at 48000 Hz, a new one falls due every
// half second.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = kavren::core::fourcc("ring");

// Stream properties.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = kavren::core::fourcc("sact");
// A UInt32 where 1 means input and 0 means output, which is easy to invert.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = kavren::core::fourcc("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = kavren::core::fourcc("term");
// Counted from 1 across the device's channels, so a stream that follows a stereo stream on the
// same side starts at 3.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = kavren::core::fourcc("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = kavren::core::fourcc("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = kavren::core::fourcc("sfmt");
// An array of AudioStreamRangedDescription, not of bare formats: 56 bytes per entry, so three
// formats take 168.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = kavren::core::fourcc("sfma");
// The trailing space is the fourth character of the code: 'pft ' packs to 0x70667420. Trimming it
// changes the selector.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = kavren::core::fourcc("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = kavren::core::fourcc("pfta");

// Control properties.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = kavren::core::fourcc("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = kavren::core::fourcc("celm");
// A Float32 from 0 to 1, whereas the decibel value next to it is bounded by the control's own
// decibel range.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = kavren::core::fourcc("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = kavren::core::fourcc("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = kavren::core::fourcc("lcdr");
// The one buffer serves both ways: the caller puts the scalar in it and reads the decibels back
// from it. The code is one transposition away from its inverse, 'lcds'.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = kavren::core::fourcc("lcsd");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = kavren::core::fourcc("lcds");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = kavren::core::fourcc("bcvl");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem = kavren::core::fourcc("scci");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems = kavren::core::fourcc("scai");
// The item's ID is passed as the qualifier, since the address has no field to say which item is
// meant.
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = kavren::core::fourcc("scin");

// Values of properties.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = kavren::core::fourcc("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = kavren::core::fourcc("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = kavren::core::fourcc("spkr");
// Goes into mPropertyDataType or mQualifierDataType of a custom property's record and tells the
// host which kind of counted object will cross.
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = kavren::core::fourcc("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = kavren::core::fourcc("plst");
inline constexpr UInt32 kAudioFormatLinearPCM = kavren::core::fourcc("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1;
// Format flags are single bits to be combined with OR: packed float is 1 | 8 = 9. Test for a bit
// with a mask, not by equality.
inline constexpr UInt32 kAudioFormatFlagIsPacked = 8;
// With this tag the description list defines the layout and the bitmap is not used.
inline constexpr UInt32 kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr UInt32 kAudioChannelLabel_Left = 1;
inline constexpr UInt32 kAudioChannelLabel_Right = 2;

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = kavren::core::fourcc("read");
// The code is 'rite', as "write" would not fit in four characters. A driver sees it as the
// operationID in WillDoIOOperation and in the begin, do and end calls.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = kavren::core::fourcc("rite");

// Interface and type UUIDs, as their 16 bytes in order.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// Names the driver interface in QueryInterface, while the type UUID above is what the factory is
// asked for. Being plain bytes, both compare the same on any byte order.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// The COM base interface: by COM's rules a driver's QueryInterface answers this one as well as its
// own interface.
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
