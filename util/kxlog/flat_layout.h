// The byte run of a flat object as its readers walk it: the generic walk
// through an encoder's add operations, and the JSON encoder, which writes a
// flat object straight into its text. Internal to util/kxlog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/kxlog/flat.h"

namespace orvane::kxlog::detail {

// The parts of the byte run. Keyed parts hold their key's length and bytes
// after the kind; texts their length and bytes; nested parts, after that,
// the offset just past their end, set when they close.
enum FlatKind : char {
  kFlatBool,
  kFlatUint64,
  kFlatString,
  kFlatBinary,
  kFlatDuration,
  kFlatJSON,
  kFlatField,
  kFlatInline,
  kFlatObject,
  kFlatArray,
  kFlatElement,
  kFlatElementString,
  kFlatEnd,
};

inline constexpr size_t kFlatWord = sizeof(uint32_t);

inline uint32_t FlatWordAt(const char* b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b + at, kFlatWord);
  return v;
}

class FlatReader {
 public:
  FlatReader(const char* b, size_t at) : b_(b), at_(at) {}
  size_t At() const { return at_; }
  char Kind() { return b_[at_++]; }
  uint32_t Word() {
    uint32_t v = FlatWordAt(b_, at_);
    at_ += kFlatWord;
    return v;
  }
  uint64_t Long() {
    uint64_t v;
    std::memcpy(&v, b_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view Text() {
    const uint32_t n = Word();
    std::string_view t(b_ + at_, n);
    at_ += n;
    return t;
  }
  void Skip(size_t to) { at_ = to; }

 private:
  const char* b_;
  size_t at_;
};

// What the readers see of a flat object.
struct FlatView {
  static const char* Bytes(const FlatObject& o) { return o.bytes_.get(); }
  static size_t Size(const FlatObject& o) { return o.size_; }
  static const Field& FieldAt(const FlatObject& o, size_t i) { return o.fields_[i]; }
  static const ObjectMarshaler& InlineAt(const FlatObject& o, size_t i) { return *o.inlined_[i]; }
};

}  // namespace orvane::kxlog::detail
