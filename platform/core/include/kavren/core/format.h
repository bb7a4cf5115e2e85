// The layer's printf-style formatter, shared by the log stand-ins and format_string().
// Besides the C conversions (flags, width, precision, length modifiers hh h l ll z j t L) it takes:
//   %@            an object (const Object*): its description, "(null)" for none
//   %{public}s    %{private}@ ...: visibility markers of the unified log, accepted and dropped;
//                 every argument is shown
// A conversion it does not know is copied to the output as written and consumes no argument.
#pragma once

#include <cstdarg>
#include <string>

namespace kavren::core {

std::string format(const char* fmt, ...);
std::string format_v(const char* fmt, va_list args);

}  // namespace kavren::core
