// Counted objects: every value, queue, timer and media object of the platform layer starts with
// the same plain header (type code, flags, atomic count, destroy and describe functions), so that
// an object made by one module (a dlopen'd plug-in) is recognised, read and released by another.
// Types are told apart by their fixed four-character code, never by the address of a static.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kavren::core {

// Four-character type codes, fixed across builds and modules.
using TypeCode = uint32_t;
constexpr TypeCode fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Plain integer statuses shared by the layer; each service adds its own named codes.
using Status = int32_t;
inline constexpr Status kStatusOk = 0;
inline constexpr Status kStatusInvalidArgument = -1;
inline constexpr Status kStatusAllocationFailed = -2;

class Object;

// The header every counted object carries, first among its fields. The destroy function belongs
// to the module that made the object; describe writes the text that %@ and show() print.
struct ObjectHeader {
  TypeCode type;
  uint32_t flags;  // kObjectImmortal: constants, never counted and never destroyed
  std::atomic<int64_t> count;
  void (*destroy)(Object*);
  void (*describe)(const Object*, std::string* out);
};
inline constexpr uint32_t kObjectImmortal = 1;

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  TypeCode type() const { return header_.type; }

 protected:
  Object(TypeCode type, void (*destroy)(Object*), void (*describe)(const Object*, std::string*),
         uint32_t flags = 0)
      : header_{type, flags, {1}, destroy, describe} {}
  ~Object() = default;

 private:
  friend void retain(const Object* object);
  friend void release(const Object* object);
  friend int64_t retain_count(const Object* object);
  friend std::string description(const Object* object);
  mutable ObjectHeader header_;
};

// Adds one reference. Null is ignored.
inline void retain(const Object* object) {
  if (object == nullptr || (object->header_.flags & kObjectImmortal) != 0) return;
  object->header_.count.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; the last one destroys the object through its own destroy function.
inline void release(const Object* object) {
  if (object == nullptr || (object->header_.flags & kObjectImmortal) != 0) return;
  if (object->header_.count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    object->header_.destroy(const_cast<Object*>(object));
  }
}

// The current count, for tests that check "one more reference"; constants report 1.
inline int64_t retain_count(const Object* object) {
  if (object == nullptr) return 0;
  if ((object->header_.flags & kObjectImmortal) != 0) return 1;
  return object->header_.count.load(std::memory_order_acquire);
}

// Human-readable text of any object ("(null)" for none): what %@ prints and show() writes.
inline std::string description(const Object* object) {
  if (object == nullptr) return "(null)";
  std::string out;
  object->header_.describe(object, &out);
  return out;
}

// Content equality (the CFEqual stand-in): strings, numbers, booleans, UUIDs and URLs by value,
// dictionaries and arrays element by element; objects of any other type only when they are the
// same object. Two nulls are equal; null and an object are not.
bool equal(const Object* a, const Object* b);

// Base for concrete types: supplies the type code and a destroy function compiled into the
// module that defines the type. Derived declares `static void describe(const Object*, std::string*)`
// and befriends Counted<Derived, Code> when its destructor is private.
template <class Derived, TypeCode Code>
class Counted : public Object {
 public:
  static constexpr TypeCode kType = Code;

 protected:
  Counted() : Object(Code, &destroy_self, &Derived::describe) {}
  explicit Counted(uint32_t flags) : Object(Code, &destroy_self, &Derived::describe, flags) {}

 private:
  static void destroy_self(Object* object) { delete static_cast<Derived*>(object); }
};

// The object as T when its type code is T's, otherwise null.
template <class T>
T* cast(Object* object) {
  return object != nullptr && object->type() == T::kType ? static_cast<T*>(object) : nullptr;
}
template <class T>
const T* cast(const Object* object) {
  return object != nullptr && object->type() == T::kType ? static_cast<const T*>(object) : nullptr;
}

// Owner of one reference. A function that hands the caller a reference returns Ref<T>; a getter of
// a cached object returns a plain pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  ~Ref() { release(ptr_); }

  // Takes over a reference the caller already owns.
  static Ref adopt(T* ptr) { return Ref(ptr); }
  // Takes a new reference to an object owned elsewhere.
  static Ref retain(T* ptr) {
    core::retain(ptr);
    return Ref(ptr);
  }

  Ref(const Ref& other) : ptr_(other.ptr_) { core::retain(ptr_); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : ptr_(other.detach()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Hands the reference to the caller (into a C out-parameter or a queue); this Ref is then empty.
  [[nodiscard]] T* detach() { return std::exchange(ptr_, nullptr); }

 private:
  explicit Ref(T* ptr) : ptr_(ptr) {}
  T* ptr_ = nullptr;
};

}  // namespace kavren::core
