/*
 * Holds the parts of the channel that do not depend on its value type: mode names, the default
 * random source and the faults. The Ch constructor checks the options before it picks a source;
 * the Fail functions are raised later, under the channel's mutex, which the unwinding lock
 * releases.
 */
#include "util/rubberchan/rubberchan.h"

#include <chrono>
#include <random>

#include "util/kxerr/kxerr.h"

namespace orvane::rubberchan {

std::string ToString(bufferMode m) {
  switch (m) {
    case unknownBufferMode:
      return "unknownBufferMode";
    case WipeBufferOnClose:
      return "WipeBufferOnClose";
    case KeepBufferOnClose:
      return "KeepBufferOnClose";
  }
  return "bufferMode(" + std::to_string(static_cast<unsigned>(m)) + ")";
}

std::string ToString(readMode m) {
  switch (m) {
    case unknownReadMode:
      return "unknownReadMode";
    case ReadFiFo:
      return "ReadFiFo";
    case ReadRandom:
      return "ReadRandom";
  }
  return "readMode(" + std::to_string(static_cast<unsigned>(m)) + ")";
}

namespace detail {

RandSource TimeSeededSource() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The shift clears the top bit, so the cast cannot give a negative number. The generator's state
  // lives in the closure, so calls must not overlap; Ch makes them under its mutex.
  return [gen = std::mt19937_64(static_cast<uint64_t>(ns))]() mutable {
    return static_cast<int64_t>(gen() >> 1);
  };
}

// Only the zero modes are refused here; another unknown read mode faults when a value is first
// drawn.
void CheckOpts(const Opts& opts) {
  if (opts.BufferMode == unknownBufferMode) kxerr::Raise(kxerr::New("invalid channel buffer mode"));
  if (opts.ReadMode == unknownReadMode) kxerr::Raise(kxerr::New("invalid channel read mode"));
}

void FailReadMode(readMode m) {
  kxerr::Raise(kxerr::Newf("read mode {} is not implemented", static_cast<unsigned>(m)));
}

void FailClosed(const char* operation) {
  kxerr::Raise(kxerr::Newf("rubberchan: {} on closed channel", operation));
}

}  // namespace detail
}  // namespace orvane::rubberchan
