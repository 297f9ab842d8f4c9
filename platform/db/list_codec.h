// Count-prefixed lists (Slice16, Slice32) and hash maps (Map8, Map32) of any
// self-encoding elements, keys and values, and the decoders that read them
// through a field encoder. Like every codec these are the stored format: the
// count's width and the order count, elements (key, value) are binding.
//
// A codec refers to the list or map it is made from (lvalue) or owns it
// (rvalue); a referred container must outlive the codec and must not change
// while it is encoded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/db/codec.h"

namespace orvane::db {

namespace detail {

// Holds a container either by reference or by value.
template <class C>
class Held {
 public:
  Held() = default;
  explicit Held(const C* c) : ref_(c) {}
  explicit Held(C&& c) : owned_(std::move(c)), owns_(true) {}
  Held(const Held& o) : ref_(o.ref_), owned_(o.owned_), owns_(o.owns_) {}
  Held& operator=(const Held& o) {
    ref_ = o.ref_;
    owned_ = o.owned_;
    owns_ = o.owns_;
    return *this;
  }
  // Null for an absent container.
  const C* get() const { return owns_ ? &owned_ : ref_; }

 private:
  const C* ref_ = nullptr;
  C owned_{};
  bool owns_ = false;
};

template <class T>
size_t SizeOf(const T& v) {
  return static_cast<size_t>(v.Size());
}

// Room for an announced count, bounded by what the remaining bytes could hold
// (each entry takes at least one byte): a corrupt count never allocates its
// size.
inline size_t ReserveFor(uint64_t count, const FieldEncoder& dec) {
  return static_cast<size_t>(std::min<uint64_t>(count, dec.FreeBytes().size()));
}

template <class T, class CountCodec, class F>
std::vector<T> UnmarshalSlice(FieldEncoder& dec, F&& valueUnmarshaler) {
  CountCodec count;
  dec.UnmarshalField(count);
  std::vector<T> out;
  if (dec.Error() || count.value == 0) return out;
  out.reserve(ReserveFor(count.value, dec));
  for (uint64_t i = 0; i < count.value; ++i) {
    T v = valueUnmarshaler(dec);
    // Stop at the first failure: the rest of the data is not to be trusted.
    if (dec.Error()) break;
    out.push_back(std::move(v));
  }
  return out;
}

struct Count16 {
  using Raw = uint16_t;
  using Codec = UInt16;
  static constexpr std::string_view kName = "Slice16";
};
struct Count32 {
  using Raw = uint32_t;
  using Codec = UInt32;
  static constexpr std::string_view kName = "Slice32";
};

template <class T, class Count>
class Slice final : public DatabaseMarshaler {
 public:
  Slice() = default;
  explicit Slice(const std::vector<T>& items) : items_(&items) {}
  explicit Slice(std::vector<T>&& items) : items_(std::move(items)) {}

  const std::vector<T>& Items() const {
    static const std::vector<T> kNone;
    return items_.get() ? *items_.get() : kNone;
  }
  size_t Size() const override {
    size_t n = sizeof(typename Count::Raw);
    for (const T& v : Items()) n += SizeOf(v);
    return n;
  }
  // ErrSliceTooLong (bare) past the limit; ErrSmallBuffer wrapped with the
  // codec's name; an element's error unchanged, with the bytes before it.
  MarshalResult MarshalTo(MutableBytes buf) const override {
    const std::vector<T>& items = Items();
    if (items.size() > std::numeric_limits<typename Count::Raw>::max()) return {0, ErrSliceTooLong};
    if (buf.size() < Size()) return {0, kxerr::Wrapf(ErrSmallBuffer, "can't serialize '{}' type", Count::kName)};
    FieldEncoder enc(buf);
    enc.MarshalField(typename Count::Codec(static_cast<typename Count::Raw>(items.size())));
    for (const T& v : items) enc.MarshalField(v);
    return {enc.Size(), enc.Error()};
  }

 private:
  Held<std::vector<T>> items_;
};


template <class K, class V, class M, class CountCodec, class Raw>
class Map final : public DatabaseMarshaler {
 public:
  Map() = default;  // absent: encodes as a count of 0
  explicit Map(const M& m) : m_(&m) {}
  explicit Map(const M* m) : m_(m) {}
  explicit Map(M&& m) : m_(std::move(m)) {}

  size_t Size() const override {
    size_t n = sizeof(Raw);
    if (const M* m = m_.get()) {
      for (const auto& [k, v] : *m) n += SizeOf(k) + SizeOf(v);
    }
    return n;
  }
  // Entries in the map's own order, each as its key then its value.
  MarshalResult MarshalTo(MutableBytes buf) const override {
    const M* m = m_.get();
    size_t count = m ? m->size() : 0;
    if (count > std::numeric_limits<Raw>::max()) return {0, ErrMapTooManyKeys};
    if (buf.size() < Size()) {
      return {0, kxerr::Wrapf(ErrSmallBuffer, "can't serialize '{}' type", sizeof(Raw) == 1 ? "Map8" : "Map32")};
    }
    FieldEncoder enc(buf);
    enc.MarshalField(CountCodec(static_cast<Raw>(count)));
    if (m) {
      for (const auto& [k, v] : *m) {
        enc.MarshalField(k);
        enc.MarshalField(v);
      }
    }
    return {enc.Size(), enc.Error()};
  }
  // ErrMapTooManyKeys past the codec's limit.
  [[nodiscard]] kxerr::Error Validate() const {
    const M* m = m_.get();
    return m && m->size() > std::numeric_limits<Raw>::max() ? ErrMapTooManyKeys : kxerr::Error();
  }

 private:
  Held<M> m_;
};

}  // namespace detail

// A list with a 2-byte count (at most 65535 elements).
template <class T>
using Slice16 = detail::Slice<T, detail::Count16>;
// A list with a 4-byte count (at most 4294967295 elements).
template <class T>
using Slice32 = detail::Slice<T, detail::Count32>;
// A hash map with a 1-byte count (at most 255 entries).
template <class K, class V, class M = std::unordered_map<K, V>>
using Map8 = detail::Map<K, V, M, UInt8, uint8_t>;
// A hash map with a 4-byte count (at most 4294967295 entries).
template <class K, class V, class M = std::unordered_map<K, V>>
using Map32 = detail::Map<K, V, M, UInt32, uint32_t>;

// UnmarshalSlice16 reads a count and then that many elements, each with
// valueUnmarshaler(dec). Failures stay in dec as its pending error (the list
// returned then is not to be used); decoding stops at the first one.
template <class T, class F>
std::vector<T> UnmarshalSlice16(FieldEncoder& dec, F&& valueUnmarshaler) {
  return detail::UnmarshalSlice<T, UInt16>(dec, std::forward<F>(valueUnmarshaler));
}
template <class T, class F>
std::vector<T> UnmarshalSlice32(FieldEncoder& dec, F&& valueUnmarshaler) {
  return detail::UnmarshalSlice<T, UInt32>(dec, std::forward<F>(valueUnmarshaler));
}

// UnmarshalMap32 reads a 4-byte count and that many key/value pairs; a key
// read twice keeps its last value. Failures stay in dec, as for the lists.
template <class K, class V, class M = std::unordered_map<K, V>, class FK, class FV>
M UnmarshalMap32(FieldEncoder& dec, FK&& keyUnmarshaler, FV&& valueUnmarshaler) {
  UInt32 count;
  dec.UnmarshalField(count);
  M out;
  if (dec.Error() || count.value == 0) return out;
  if constexpr (requires { out.reserve(size_t{}); }) out.reserve(detail::ReserveFor(count.value, dec));
  for (uint64_t i = 0; i < count.value; ++i) {
    K k = keyUnmarshaler(dec);
    if (dec.Error()) break;
    V v = valueUnmarshaler(dec);
    if (dec.Error()) break;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace orvane::db
