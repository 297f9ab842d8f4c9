// FlatObject: a nested object of fields for a record that is built often and
// is large, such as the commit report written for every transaction. Its
// fields, their keys and its nested objects and arrays are kept in one run
// of bytes in the order they were added, so that building one costs a few
// appends rather than a field, a key and a shared node per value; it is
// written through the encoder's own add operations, so that every encoder
// lays it out as the same fields added one by one (the JSON encoder writes
// it straight into its text, to the same bytes).
//
// Nested parts are built in order: Open returns a mark, the nested fields
// follow, Close(mark) ends them (and drops a part that got nothing, so that
// an empty section never shows).
//
// Thread safety: built by one thread, then read only (by any thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxlog/kxlog.h"

namespace orvane::kxlog {

namespace detail {
struct FlatView;
}  // namespace detail

class FlatObject final : public ObjectMarshaler {
 public:
  void AddBool(std::string_view key, bool v);
  void AddUint64(std::string_view key, uint64_t v);
  void AddString(std::string_view key, std::string_view v);
  void AddBinary(std::string_view key, std::string_view v);
  void AddDuration(std::string_view key, std::chrono::nanoseconds v);
  // A value whose JSON text is json, written as a reflected value.
  void AddJSON(std::string_view key, std::string_view json);
  // Any other field, kept as it is.
  void AddField(Field f);
  // An object whose fields are written into this one at this place.
  void AddInline(std::shared_ptr<const ObjectMarshaler> object);

  // A nested object under key.
  size_t Open(std::string_view key);
  // An array under key whose elements are objects (OpenElement) or texts
  // (AppendString).
  size_t OpenArray(std::string_view key);
  // An object element of the array being built.
  size_t OpenElement();
  void AppendString(std::string_view v);
  // Ends the part that mark opened; false when it stayed empty and was
  // dropped.
  bool Close(size_t mark);

  bool Empty() const { return size_ == 0; }

  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  friend class FlatPart;
  friend struct detail::FlatView;

  // Room for n more bytes at the end, which the caller fills.
  char* grow(size_t n) {
    if (size_ + n > capacity_) reserve(size_ + n);
    char* at = bytes_.get() + size_;
    size_ += n;
    return at;
  }
  void reserve(size_t n);
  // Writes the part's kind and key with room for extra bytes after them,
  // which the caller fills at the pointer returned.
  char* addKeyed(char op, std::string_view key, size_t extra);
  size_t open(char op, std::string_view key, bool keyed);

  // A plain buffer: a report is some hundreds of small appends, which a
  // string's checks and zero fills would make cost more than the report.
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<Field> fields_;
  std::vector<std::shared_ptr<const ObjectMarshaler>> inlined_;
};

}  // namespace orvane::kxlog
