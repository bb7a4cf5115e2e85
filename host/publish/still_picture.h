// A still picture for the camera: a PNG or JPEG file decoded into BGRA, a JPEG turned upright by
// its EXIF orientation, and a picture with more pixels than the largest frame scaled down to fit
// it, keeping its aspect.
#pragma once

#include <string>

#include "orientation.h"

namespace kavren::publish {

struct StillPicture {
  BgraPicture picture;
  std::string error;         // empty on success
  bool unreadable = false;   // the file could not be opened or read (else: not a picture we take)
  std::string note;          // what was done to it, for the user ("turned upright ...", "scaled ...")
};

StillPicture load_still_picture(const std::string& path);

// The largest size within the frame's pixel budget with the aspect of width x height (the size
// itself when it fits).
void fit_frame(int32_t width, int32_t height, int32_t* fit_width, int32_t* fit_height);

}  // namespace kavren::publish
