/*
 * Defines the log handle; its header's extern declaration gives the const external linkage.
 */
#include "kr_log.h"

#include "kavren_ids.h"

const kavren::log::Logger g_log(kavren::kCameraExtensionBundleId, "camera");
