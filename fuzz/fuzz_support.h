// Shared pieces of the fuzz targets: the check that reports a finding, and a
// reader that splits one input into the choices and parts a target needs.
// Used by one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// The seeds of a target, built by our own encoders; see cmake/fuzz.cmake.
std::vector<std::string> OrvaneFuzzSeeds();

namespace orvane::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// FUZZ_CHECK(cond): a finding when cond does not hold, in every build mode.
#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::orvane::fuzz::Fail(#cond, __FILE__, __LINE__))

// Input hands out the bytes of one input from the front; past the end it
// gives zeros and empty parts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to n bytes.
  std::string_view Take(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }
  // A part whose length is the next byte.
  std::string_view Part() { return Take(Byte()); }
  std::string_view Rest() { return Take(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A seed made of a selector byte and the bytes that follow it.
inline std::string Tagged(uint8_t tag, std::string_view rest) {
  std::string out(1, static_cast<char>(tag));
  out.append(rest);
  return out;
}

}  // namespace orvane::fuzz
