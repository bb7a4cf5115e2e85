/*
 * Converts four-character codes to and from text, most significant byte first, so 0x676C6F62 is
 * 'glob'.
 */
#include "kavren/hal/fourcc_text.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace kavren::hal {

std::string fourcc_text(uint32_t code) {
  if (code == 0) return "0";
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(code >> shift);
    // One unprintable byte turns the whole code into hex, so 1 gives 0x00000001.
    if (!std::isprint(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", code);
      return hex;
    }
    text += static_cast<char>(c);
  }
  return text + "'";
}

bool parse_fourcc(std::string_view text, uint32_t* code) {
  if (text.size() == 6 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, 4);
  const bool numeric = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
  // A leading digit means a number even at four characters: "0x10" is 16, not a code.
  if (text.size() == 4 && !numeric) {
    uint32_t value = 0;
    for (char c : text) value = (value << 8) | static_cast<unsigned char>(c);
    *code = value;
    return true;
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters, an empty text and values beyond 32 bits fail, leaving *code untouched.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *code = value;
  return true;
}

}  // namespace kavren::hal
