// Which real camera the demo host captures: asked of `kavren_cam list`, as a host does.
#pragma once

#include <string>

namespace kavren::demo {

struct CameraChoice {
  std::string id;     // empty when there is none
  std::string name;
  std::string error;  // why there is none
};

// The camera with `wanted_id`, else the first one named `wanted_name`, else (both empty) the
// first camera listed.
CameraChoice choose_camera(const std::string& cam_tool, const std::string& wanted_id, const std::string& wanted_name);

}  // namespace kavren::demo
