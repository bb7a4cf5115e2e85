// Status codes of the media stand-ins (0 is success, as everywhere in the layer).
#pragma once

#include "kavren/core/object.h"

namespace kavren::media {

using core::kStatusAllocationFailed;
using core::kStatusInvalidArgument;
using core::kStatusOk;
using core::Status;

inline constexpr Status kStatusInvalidPixelFormat = -100;  // not 32-bit BGRA
inline constexpr Status kStatusNotLocked = -102;           // unlock without a matching lock
inline constexpr Status kStatusQueueFull = -103;           // simple queue at capacity
inline constexpr Status kStatusPropertyNotSupported = -104;
inline constexpr Status kStatusWouldExceedAllocationThreshold = -105;  // a pool's lender has no buffer free

}  // namespace kavren::media
