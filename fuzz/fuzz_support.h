// Shared pieces of the fuzz targets: the check that reports a finding, a
// reader that splits one input into the choices and parts a target needs,
// and a temporary directory that goes with the process. Used by one thread.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A fresh directory under the system's temporary one, named prefix and a
// random suffix, removed with everything in it when this is destroyed: a
// target keeps one for its process, whose every run (the corpus replayed
// by ctest too) would otherwise leave one behind.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: it is a temporary directory
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::fuzz
