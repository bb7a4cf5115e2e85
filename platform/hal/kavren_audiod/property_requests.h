// Property requests on the served plug-ins, as the control socket carries them:
//   get BUNDLE OBJECT SCOPE SELECTOR        -> "ok VALUE" or "error WHY"
//   set BUNDLE OBJECT SCOPE SELECTOR VALUE  -> "ok" or "error WHY"
// BUNDLE is a bundle identifier or "-" for the first plug-in served; OBJECT, SCOPE and SELECTOR
// are numbers or four-character codes. Values of number kinds and strings can be set.
#pragma once

#include <string>
#include <vector>

namespace kavren::audiod {

class PlugInService;

std::string answer_request(const std::string& request, const std::vector<PlugInService*>& services);

}  // namespace kavren::audiod
