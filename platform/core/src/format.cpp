// printf-style formatting with %@ and the unified log's visibility markers.
#include "kavren/core/format.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "kavren/core/object.h"

namespace kavren::core {
namespace {

// Expands a printf-style format, with %@ for objects and visibility markers removed, into a
// string. The loop in format_v copies plain text and takes each directive apart, reads its
// argument at the type the length modifier names, and rebuilds a directive for that one value.
// append_printf passes this to snprintf, so the C library does the conversion itself. The helpers
// share one argument list by reference, so arguments must be read in the order the format names
// them.
template <class T>
void append_printf(std::string& out, const std::string& directive, T value) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  // n leaves out the terminator, so 127 characters still fit in the buffer, while 128 need the
  // second pass with 129 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}

enum class Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kLongDouble };

// Moves p past the modifier, so that it ends on the conversion character. Without a modifier p
// stays where it is.
Length parse_length(const char*& p) {
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') return ++p, Length::kHH;
      return Length::kH;
    case 'l':
      ++p;
      if (*p == 'l') return ++p, Length::kLL;
      return Length::kL;
    case 'z': return ++p, Length::kZ;
    case 'j': return ++p, Length::kJ;
    case 't': return ++p, Length::kT;
    case 'L': return ++p, Length::kLongDouble;
    default: return Length::kNone;
  }
}

// Widens every signed argument to long long, so one directive form serves them all. Types narrower
// than int arrive promoted to int and are cut back here: 300 read with hh becomes 44.
long long signed_arg(va_list& args, Length len) {
  switch (len) {
    case Length::kHH: return static_cast<signed char>(va_arg(args, int));
    case Length::kH: return static_cast<short>(va_arg(args, int));
    case Length::kL: return va_arg(args, long);
    case Length::kLL: return va_arg(args, long long);
    case Length::kZ: return va_arg(args, ssize_t);
    case Length::kJ: return va_arg(args, intmax_t);
    case Length::kT: return va_arg(args, ptrdiff_t);
    default: return va_arg(args, int);
  }
}

// The unsigned counterpart of signed_arg; the narrowing casts matter here too, as -1 passed for
// %hhx must print ff and not ffffffff.
unsigned long long unsigned_arg(va_list& args, Length len) {
  switch (len) {
    case Length::kHH: return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::kH: return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::kL: return va_arg(args, unsigned long);
    case Length::kLL: return va_arg(args, unsigned long long);
    case Length::kZ: return va_arg(args, size_t);
    case Length::kJ: return va_arg(args, uintmax_t);
    case Length::kT: return static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
    default: return va_arg(args, unsigned);
  }
}

// Appends "%<flags><width>.<precision>" to directive, reading '*' from the arguments.
void parse_flags_width_precision(const char*& p, va_list& args, std::string& directive) {
  while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) directive += *p++;
  if (*p == '*') {
    // A negative width needs no special case: -5 is appended as "-5", which snprintf reads as the
    // left-align flag and width 5.
    directive += std::to_string(va_arg(args, int));
    ++p;
  } else {
    while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      // A negative precision argument counts as no precision at all, as in printf.
      const int precision = va_arg(args, int);
      if (precision >= 0) directive.append(".").append(std::to_string(precision));
      ++p;
    } else {
      // A dot without digits is kept, since printf takes it as precision 0.
      directive += '.';
      while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++;
    }
  }
}

}  // namespace

std::string format_v(const char* fmt, va_list ap) {
  std::string out;
  if (fmt == nullptr) return out;
  va_list args;
  // Where va_list is an array type, the parameter ap is only a pointer and cannot bind to the
  // helpers' va_list reference; the local copy can. It also leaves the caller's list unread.
  va_copy(args, ap);
  const char* p = fmt;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // Remembers the percent sign, so that a directive that cannot be completed is copied out as
    // written.
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    // Visibility marker of the unified log, e.g. %{public}s: dropped, the value is shown.
    if (*p == '{') {
      const char* close = std::strchr(p, '}');
      if (close == nullptr) {
        // An unclosed marker ends the parsing: the rest of the format is copied unchanged.
        out += start;
        break;
      }
      p = close + 1;
    }
    std::string directive = "%";
    parse_flags_width_precision(p, args, directive);
    const Length len = parse_length(p);
    const char conv = *p;
    if (conv == '\0') {
      out += start;
      break;
    }
    ++p;
    switch (conv) {
      case 'd':
      case 'i':
        // The value is now a long long, so the original modifier gives way to ll: "%-5hd" is
        // passed on as "%-5lld".
        append_printf(out, directive + "ll" + conv, signed_arg(args, len));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        append_printf(out, directive + "ll" + conv, unsigned_arg(args, len));
        break;
      case 'c':
        append_printf(out, directive + 'c', va_arg(args, int));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        // The replacement text obeys width and precision like any other string, so a null with
        // %.3s prints "(nu".
        append_printf(out, directive + 's', s != nullptr ? s : "(null)");
        break;
      }
      case 'p':
        append_printf(out, directive + 'p', va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == Length::kLongDouble) {
          append_printf(out, directive + 'L' + conv, va_arg(args, long double));
        } else {
          append_printf(out, directive + conv, va_arg(args, double));
        }
        break;
      case '@':
        // Printed as %s, so width and precision apply to the description. The temporary string
        // lives until the call has returned, which keeps its c_str() valid.
        append_printf(out, directive + 's', description(va_arg(args, const Object*)).c_str());
        break;
      default:
        // Unknown conversions (including %n) are copied as written and read no argument.
        out.append(start, p);
        break;
    }
  }
  va_end(args);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = format_v(fmt, args);
  va_end(args);
  return s;
}

}  // namespace kavren::core
