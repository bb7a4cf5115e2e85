// Numbers and booleans (the CFNumber and CFBoolean stand-ins).
#pragma once

#include <cstdint>

#include "kavren/core/object.h"

namespace kavren::core {

// A number holds either an integer (up to 64 bits) or a double.
class Number final : public Counted<Number, fourcc("num ")> {
 public:
  static Ref<Number> make(int64_t value);
  static Ref<Number> make_double(double value);

  bool is_double() const { return is_double_; }
  int64_t int64_value() const;
  // The value as a signed 32-bit integer: truncated toward zero and saturated at the int32 range
  // (a double that is not a number reads 0).
  int32_t int32_value() const;
  double double_value() const;

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Number, fourcc("num ")>;
  Number(int64_t i, double d, bool is_double) : int_(i), double_(d), is_double_(is_double) {}
  ~Number() = default;
  int64_t int_;
  double double_;
  bool is_double_;
};

// The two boolean constants; Boolean::get(true) is the same object in every module.
class Boolean final : public Counted<Boolean, fourcc("bool")> {
 public:
  static const Boolean* get(bool value);
  bool value() const { return value_; }

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Boolean, fourcc("bool")>;
  explicit Boolean(bool value) : Counted(kObjectImmortal), value_(value) {}
  ~Boolean() = default;
  bool value_;
};

}  // namespace kavren::core
