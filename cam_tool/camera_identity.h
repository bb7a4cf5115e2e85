// Recognising our own virtual camera among capture devices, and the camera permission in words.
#pragma once

#include <cstdint>

#include "kavren/capture/device.h"

// True for the virtual camera: its localized name is "KAVREN Camera", or else its unique ID is the
// virtual camera's UID. It is never offered as a source or captured.
bool is_ours(const kavren::capture::Device* device);

// "notDetermined", "restricted", "denied" or "authorized"; any unknown status reads
// "notDetermined".
const char* permission_word(int32_t status);

// The UTF-8 text of a device string, "" when the device has none.
const char* text_or_empty(const kavren::core::String* text);
