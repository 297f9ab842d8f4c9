// Round trips of stored records for the fuzz targets over the storage codecs
// and the records built on them: whatever decodes must encode again, and
// that encoding must decode to a record that encodes to the same bytes
// (re-encoding may normalise, but only once).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/db/codec.h"

namespace orvane::fuzz {

inline db::ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string Str(db::ByteView b) { return std::string(b.begin(), b.end()); }

// The stored encoding of v, for seeds.
template <class T>
std::string Encode(const T& v) {
  auto enc = db::MarshalField(v);
  FUZZ_CHECK(enc.has_value());
  return Str(*enc);
}

// The encoding of v for a seed, or none when v is a value its writer
// refuses (an absent state, a filter that does not validate).
template <class T>
std::optional<std::string> TryEncode(const T& v) {
  try {
    auto enc = db::MarshalField(v);
    if (!enc) return std::nullopt;
    return Str(*enc);
  } catch (const kxerr::Fault&) {
    return std::nullopt;
  }
}

// Decodes a T from data and checks the round trip. Returns whether it
// decoded, and leaves the decoded record in out. A writer that validates may
// refuse a record its reader takes (with an error, never a fault); what it
// writes must read back and write the same bytes again.
template <class T>
bool CheckRecordInto(db::ByteView data, T& out) {
  if (out.UnmarshalBinary(data)) return false;
  auto enc = db::MarshalField(out);
  if (!enc) return true;
  T again;
  FUZZ_CHECK(!again.UnmarshalBinary(*enc));
  auto enc2 = db::MarshalField(again);
  FUZZ_CHECK(enc2.has_value());
  if constexpr (!requires { T::kHashOrdered; }) FUZZ_CHECK(*enc2 == *enc);
  return true;
}

// HashOrdered<T> is T for a record that writes a hash map in the map's own
// order: equal records may write their entries in different orders, so
// only the second decode is checked, not the bytes.
template <class T>
struct HashOrdered : T {
  static constexpr bool kHashOrdered = true;
};

template <class T>
void CheckRecord(db::ByteView data) {
  T v;
  (void)CheckRecordInto(data, v);  // a refused input is a fine outcome
}

// Records picks one of its record types by the first byte of the input and
// checks the rest as that type; its seeds are the given encodings of each
// type behind the type's selector.
template <class... T>
struct Records {
  using Check = void (*)(db::ByteView);
  static constexpr Check kChecks[] = {&CheckRecord<T>...};
  static constexpr size_t kCount = sizeof...(T);

  static void Run(const uint8_t* data, size_t size) {
    if (size == 0) return;
    kChecks[data[0] % kCount](db::ByteView(data + 1, size - 1));
  }
  // The default value of every type that its writer takes, encoded.
  static std::vector<std::string> DefaultSeeds() {
    std::vector<std::string> out;
    uint8_t i = 0;
    auto add = [&](const auto& v) {
      if (auto enc = TryEncode(v)) out.push_back(Tagged(i, *enc));
      ++i;
    };
    (add(T{}), ...);
    return out;
  }
  template <class U>
  static std::string Seed(const U& v) {
    return Tagged(static_cast<uint8_t>(IndexOf<U>()), Encode(v));
  }

 private:
  template <class U>
  static constexpr size_t IndexOf() {
    size_t i = 0, found = kCount;
    ((std::is_same_v<U, T> ? (found = i, ++i) : ++i), ...);
    return found;
  }
};

}  // namespace orvane::fuzz

// The entry point of a target over a Records list (a type).
#define ORVANE_FUZZ_RECORDS_ENTRY(...)                                       \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    __VA_ARGS__::Run(data, size);                                            \
    return 0;                                                                \
  }

// A whole target over a list of record types: the input's first byte picks
// the type, and the seeds are each type's default value.
#define ORVANE_FUZZ_RECORDS(...)                                  \
  ORVANE_FUZZ_RECORDS_ENTRY(::orvane::fuzz::Records<__VA_ARGS__>) \
  std::vector<std::string> OrvaneFuzzSeeds() { return ::orvane::fuzz::Records<__VA_ARGS__>::DefaultSeeds(); }
