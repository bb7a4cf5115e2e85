// Names and identifiers that the camera extension, the camera tool and the other deliverables
// must agree on. The product identifier prefix is a build setting (CMake cache variable
// KAVREN_ID_PREFIX, default "com.kavren"); everything else here is fixed.
#pragma once

#include <cstdint>

#ifndef KAVREN_ID_PREFIX
#error "KAVREN_ID_PREFIX is set by the build: link the kavren_ids target"
#endif

namespace kavren {

// Reverse-DNS prefix and the identifiers formed from it.
inline constexpr char kIdPrefix[] = KAVREN_ID_PREFIX;
inline constexpr char kCameraExtensionBundleId[] = KAVREN_ID_PREFIX ".client.camera";
inline constexpr char kCameraDeviceQueueLabel[] = KAVREN_ID_PREFIX ".camera.device";
inline constexpr char kCamCaptureQueueLabel[] = KAVREN_ID_PREFIX ".cam.capture";
inline constexpr char kCamToolSigningId[] = KAVREN_ID_PREFIX ".client.cam";
inline constexpr char kAudioDriverBundleId[] = KAVREN_ID_PREFIX ".audio";
inline constexpr char kSysextQueueLabel[] = KAVREN_ID_PREFIX ".sysext";

// The virtual camera as every application sees it. The camera tool finds the device by UID and
// name and keeps it out of its list of real cameras.
inline constexpr char kCameraDeviceName[] = "KAVREN Camera";
inline constexpr char kCameraDeviceUID[] = "5F3C2E61-8A9B-4C7D-9E10-4B415652454E";
inline constexpr char kCameraSourceStreamName[] = "KAVREN Camera";
inline constexpr char kCameraSourceStreamUID[] = "5F3C2E61-8A9B-4C7D-9E10-4B415652454F";
inline constexpr char kCameraSinkStreamName[] = "KAVREN Camera Input";
inline constexpr char kCameraSinkStreamUID[] = "5F3C2E61-8A9B-4C7D-9E10-4B4156524550";

// 32-bit BGRA, four-character code 'BGRA': bytes in memory blue, green, red, alpha.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

}  // namespace kavren
