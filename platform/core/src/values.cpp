// Strings, numbers, booleans, UUIDs, URLs and content equality.
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kavren/core/collections.h"
#include "kavren/core/format.h"
#include "kavren/core/number.h"
#include "kavren/core/string.h"
#include "kavren/core/url.h"
#include "kavren/core/uuid.h"

namespace kavren::core {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // Decodes one sequence per round: the lead byte gives the length and the top bits, and each
  // following byte adds six more. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      // Either a continuation byte with no lead byte before it, or 0xF8 and above, which starts no
      // sequence.
      return false;
    }
    // Text that ends in the middle of a sequence is refused before the loop below would read past
    // the end.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len; the first two slots are never
    // used. C0 80 decodes to 0, which is below 0x80, so it is refused as overlong.
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- String

String::String(std::string text, uint32_t flags) : Counted(flags), text_(std::move(text)) {}

// Returns null for malformed UTF-8, so callers with outside text must check the result.
Ref<String> String::make(std::string_view utf8) {
  if (!valid_utf8(utf8)) return nullptr;
  return Ref<String>::adopt(new String(std::string(utf8), 0));
}

const String* String::constant(std::string_view utf8) {
  // Interned for the life of the process; deliberately never freed.
  static std::mutex mutex;
  static auto* table = new std::unordered_map<std::string, const String*>();
  std::lock_guard<std::mutex> lock(mutex);
  // The null placeholder is replaced under the same lock, so no other thread sees it. Equal text
  // gives the same pointer on each call.
  auto [it, inserted] = table->try_emplace(std::string(utf8), nullptr);
  if (inserted) it->second = new String(std::string(utf8), kObjectImmortal);
  return it->second;
}

void String::describe(const Object* self, std::string* out) {
  *out = static_cast<const String*>(self)->text_;
}

// Orders by content and returns exactly -1, 0 or 1. Null sorts before any string, and two nulls
// are equal.
int compare(const String* a, const String* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  const int c = a->utf8().compare(b->utf8());
  return (c > 0) - (c < 0);
}

Ref<String> format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Ref<String> s = format_string_v(format, args);
  va_end(args);
  return s;
}

Ref<String> format_string_v(const char* format, va_list args) {
  std::string text = format_v(format, args);
  // Arguments may carry bytes that are not UTF-8; keep the string, replace what cannot be kept.
  if (!valid_utf8(text)) {
    for (char& ch : text) {
      if (static_cast<uint8_t>(ch) >= 0x80) ch = '?';
    }
  }
  return String::make(text);
}

// ---- Number and Boolean

Ref<Number> Number::make(int64_t value) {
  // The value is also kept as a double, which is exact only up to 2^53 in magnitude; int64_value
  // therefore reads the integer.
  return Ref<Number>::adopt(new Number(value, static_cast<double>(value), false));
}

Ref<Number> Number::make_double(double value) {
  return Ref<Number>::adopt(new Number(0, value, true));
}

// Doubles are cut toward zero, so -2.7 gives -2. NaN becomes 0 and values out of range stop at the
// nearest limit, since casting them directly is undefined behaviour.
int64_t Number::int64_value() const {
  if (!is_double_) return int_;
  if (std::isnan(double_)) return 0;
  // The constant is 2^63, one more than the largest int64_t, which a double cannot hold exactly;
  // hence >= and not >.
  if (double_ >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (double_ <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(double_);
}

// Clamps instead of wrapping: 3000000000 gives 2147483647.
int32_t Number::int32_value() const {
  const int64_t v = int64_value();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double Number::double_value() const { return double_; }

void Number::describe(const Object* self, std::string* out) {
  const auto* n = static_cast<const Number*>(self);
  *out = n->is_double_ ? format("%.15g", n->double_) : std::to_string(n->int_);
}

// Two shared objects serve the whole process and are never freed, so callers may keep the pointer.
const Boolean* Boolean::get(bool value) {
  static const Boolean* const kTrue = new Boolean(true);
  static const Boolean* const kFalse = new Boolean(false);
  return value ? kTrue : kFalse;
}

void Boolean::describe(const Object* self, std::string* out) {
  *out = static_cast<const Boolean*>(self)->value_ ? "true" : "false";
}

// ---- Uuid

Ref<Uuid> Uuid::make(const UuidBytes& bytes) { return Ref<Uuid>::adopt(new Uuid(bytes, 0)); }

// Accepts just the form with 32 hex digits in either case and dashes at 8, 13, 18 and 23; anything
// else gives null.
Ref<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return nullptr;
  UuidBytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The groups between dashes have even lengths, so a pair never straddles a dash. The last pair
    // starts at 34, which keeps i + 1 inside the 36 characters.
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // The digits "7F" give 7 * 16 + 15 = 127. A full text fills exactly 16 bytes.
    bytes[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return make(bytes);
}

// Interned by content like String::constant: the same bytes give the same immortal object.
const Uuid* Uuid::constant(const UuidBytes& bytes) {
  static std::mutex mutex;
  static auto* table = new std::map<UuidBytes, const Uuid*>();
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, inserted] = table->try_emplace(bytes, nullptr);
  if (inserted) it->second = new Uuid(bytes, kObjectImmortal);
  return it->second;
}

// Prints upper case, so text parsed from lower case does not come back letter for letter.
std::string Uuid::text() const {
  const auto& b = bytes_;
  return format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
}

void Uuid::describe(const Object* self, std::string* out) {
  *out = static_cast<const Uuid*>(self)->text();
}

// ---- Url

Ref<Url> Url::make_file(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') return nullptr;
  return Ref<Url>::adopt(new Url(std::string(absolute_path)));
}

void Url::describe(const Object* self, std::string* out) {
  *out = static_cast<const Url*>(self)->text();
}

// ---- equality

bool equal(const Object* a, const Object* b) {
  // Also makes two nulls equal, and a NaN number equal to itself as long as it is the same object.
  if (a == b) return true;
  // Types are never converted, so the number 1 and the boolean true differ.
  if (a == nullptr || b == nullptr || a->type() != b->type()) return false;
  switch (a->type()) {
    case String::kType:
      return compare(cast<String>(a), cast<String>(b)) == 0;
    case Number::kType: {
      const auto *x = cast<Number>(a), *y = cast<Number>(b);
      // Two integers are compared exactly, since large neighbours such as 2^53 and 2^53 + 1 become
      // the same double. If either side is a double, both are compared as doubles, so 1 equals
      // 1.0.
      if (!x->is_double() && !y->is_double()) return x->int64_value() == y->int64_value();
      return x->double_value() == y->double_value();
    }
    case Boolean::kType:
      return cast<Boolean>(a)->value() == cast<Boolean>(b)->value();
    case Uuid::kType:
      return cast<Uuid>(a)->bytes() == cast<Uuid>(b)->bytes();
    case Url::kType:
      return cast<Url>(a)->path() == cast<Url>(b)->path();
    case Dictionary::kType: {
      const auto *x = cast<Dictionary>(a), *y = cast<Dictionary>(b);
      // The loop visits only the keys of x, so extra entries in y would go unnoticed without this
      // check. Values are looked up by key, so the order of entries does not matter.
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) {
        if (!equal(x->value_at(i), y->get(x->key_at(i)))) return false;
      }
      return true;
    }
    // Elements are compared by position and recursively, so here order does matter.
    case Array::kType: {
      const auto *x = cast<Array>(a), *y = cast<Array>(b);
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) {
        if (!equal(x->at(i), y->at(i))) return false;
      }
      return true;
    }
    // Objects of other types are equal only when they are the same object, which the first check
    // has settled.
    default:
      return false;
  }
}

}  // namespace kavren::core
