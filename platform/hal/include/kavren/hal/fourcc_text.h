// Four-character codes as people read and type them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavren::hal {

// 'abcd' when all four characters are printable, else the number in hexadecimal; 0 reads "0".
std::string fourcc_text(uint32_t code);
// Reads "abcd", "'abcd'", a decimal number or 0x-prefixed hexadecimal. False for anything else.
bool parse_fourcc(std::string_view text, uint32_t* code);

}  // namespace kavren::hal
