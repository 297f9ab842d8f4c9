// Optional values and object identities for log records. An optional value
// is std::optional (or a plain pointer where a caller holds one).
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace orvane::ptr {

// The pointed-to value, or T{} for a null pointer.
template <class T>
T R(const T* p) {
  return p ? *p : T{};
}
template <class T>
T R(const std::optional<T>& p) {
  return p ? *p : T{};
}

// value, or nothing when value is T{}.
template <class T>
std::optional<T> PorNil(const T& value) {
  if (value == T{}) return std::nullopt;
  return value;
}

// A short identity of the object at address p (ID(this) in a log record): the
// first 4 bytes of the SHA-256 of the address's text form ("0x" and
// hexadecimal digits), as 8 lower-case hexadecimal digits.
std::string ID(const void* p);

}  // namespace orvane::ptr
