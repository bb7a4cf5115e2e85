// How a command ended, as the host application reads it from the exit status.
#pragma once

enum ExitCode : int {
  kExitOk = 0,               // done; feed and capture: stopped by the host or orphaned
  kExitUsage = 1,            // no command, an unknown one, or too few arguments
  kExitRegion = 2,           // the shared frame memory cannot be opened, mapped or validated
  kExitPermission = 5,       // capture: the camera permission is not granted
  kExitNoCamera = 6,         // capture: no camera with that ID, or it is the virtual camera
  kExitCannotOpen = 7,       // capture: camera cannot be opened, is busy, or takes no output
  kExitUnplugged = 8,        // capture: the camera went away while capturing
  kExitSessionError = 9,     // capture: the capture session failed
};
