// UTF-8 helpers of the value kinds and the formatter. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::virla::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decode reads one character at s[i]; a byte that does not begin a valid
// sequence gives kRuneError with size 1. REQUIRES: i < s.size().
char32_t Decode(std::string_view s, size_t i, size_t* size) noexcept;
// Append encodes r; a negative number, a surrogate or a number above
// U+10FFFF is written as U+FFFD.
void Append(std::string& out, char32_t r);
inline void Append(std::string& out, int32_t r) { Append(out, static_cast<char32_t>(r)); }
// Count is the number of characters of s.
size_t Count(std::string_view s) noexcept;
bool Valid(char32_t r) noexcept;

}  // namespace orvane::virla::utf8
