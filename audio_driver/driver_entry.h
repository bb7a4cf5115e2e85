// The entries of the driver interface table, in slot order. The property entries live in
// property_dispatch.cpp, the IO entries in io_engine.cpp.
#pragma once

#include "driver_state.h"

// The one entry with C linkage and default visibility, so it can be looked up by name in the
// loaded bundle; the others are reached through the interface table. It returns null for any type
// but the audio server plug-in type, and does not itself raise the reference count.
extern "C" __attribute__((visibility("default"))) void* NullAudio_Create(void* allocator, CFObject requestedTypeUUID);

// Accepts the IUnknown and driver interface UUIDs. outInterface is written only on success, and
// each success adds one reference, to be given back with NullAudio_Release.
HRESULT NullAudio_QueryInterface(void* driver, REFIID uuid, void** outInterface);
ULONG NullAudio_AddRef(void* driver);
// Returns the count that remains and stops at 0. Reaching 0 frees nothing, since the interface
// table is a static object.
ULONG NullAudio_Release(void* driver);
// Has to come first, as it stores the host pointer and derives the ticks per frame from the sample
// rate. A null host is accepted: the stored acquired flag is then not read, and the call still
// succeeds.
OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
// The single device is fixed, so creating and destroying are both refused as unsupported, and
// outDeviceObjectID is left unwritten.
OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFObject description,
                                const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                      const AudioServerPlugInClientInfo* clientInfo);
// changeAction carries the new rate as a whole number, such as 48000, and changeInfo is ignored.
// The rate and its ticks per frame are stored under one lock, so a reader holding the lock sees a
// matching pair.
OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                    UInt64 changeAction, void* changeInfo);
// There is nothing to undo, because the rate is stored only when a change is performed.
OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                  UInt64 changeAction, void* changeInfo);

// The result is a plain Boolean, so unlike its neighbours this entry cannot return an error code.
Boolean NullAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address);
OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                      pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                      Boolean* outIsSettable);
// Takes the qualifier just as the data call does, since a property's value can depend on it.
OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                       pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
// inDataSize is the room in outData, and outDataSize receives the bytes used. For the volume
// conversions outData also carries the input number, so it must be filled before the call.
OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
// inData stays the caller's. A setter that keeps an object from it must take its own reference, as
// the box name does.
OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 inDataSize, const void* inData);

// Start and stop have the same signature and the interface table is filled by position, so
// swapping them there would still compile. The begin and end operations below are alike in the
// same way.
OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
// The sample time and host time describe the same moment and are meant to be used as a pair.
OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                     UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                    UInt32 operationID, UInt32 ioBufferFrameSize,
                                    const AudioServerPlugInIOCycleInfo* ioCycleInfo);
// Unlike the begin and end calls around it, this one also names a stream and passes the audio
// buffers.
OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                                 UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                 void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                  UInt32 operationID, UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo* ioCycleInfo);
