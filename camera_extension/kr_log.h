// The extension's one log handle: subsystem the extension's bundle identifier, category "camera".
#pragma once

#include "kavren/core/log.h"

extern const kavren::log::Logger g_log;
