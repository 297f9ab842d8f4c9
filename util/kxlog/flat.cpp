/*
 * Records an object as one run of bytes and later replays it into an encoder. The Add methods
 * append a kind byte, a key and a value; fields and inline objects go into side lists, with their
 * index in the bytes. Open calls return a mark that Close uses to fill in where the part ends, so
 * parts must be closed innermost first. FlatPart walks the bytes in the same order and makes one
 * encoder call per part, so writer and reader must agree on each layout.
 */
#include "util/kxlog/flat.h"

#include "util/kxlog/flat_layout.h"

#include <cstring>
#include <utility>

namespace orvane::kxlog {

namespace {

using namespace detail;

// Borrows text from the flat bytes, so it is good only while they stay put; the encoder gets it
// for one call.
class JSONTextView final : public ReflectedValue {
 public:
  explicit JSONTextView(std::string_view json) : json_(json) {}
  kxerr::Error EncodeJSON(std::string& out) const override {
    out.append(json_);
    return {};
  }

 private:
  std::string_view json_;
};

}  // namespace

// A nested part of a flat object, written by the encoder as an object or an
// array; the bytes [begin, end) are its contents, without its end.
class FlatPart final : public ObjectMarshaler, public ArrayMarshaler {
 public:
  FlatPart(const FlatObject& o, size_t begin, size_t end) : o_(o), begin_(begin), end_(end) {}

  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override {
    // Every case must read exactly the bytes its Add method wrote, because the next pass takes the
    // following byte as a kind.
    FlatReader r(o_.bytes_.get(), begin_);
    while (r.At() < end_) {
      const char kind = r.Kind();
      const std::string_view key = r.Text();
      kxerr::Error err;
      switch (kind) {
        case kFlatBool:
          // The value is a single byte, so the one-byte read for kinds serves here too.
          enc.AddBool(key, r.Kind() != 0);
          break;
        case kFlatUint64:
          enc.AddUint64(key, r.Long());
          break;
        case kFlatString:
          enc.AddString(key, r.Text());
          break;
        case kFlatBinary:
          enc.AddBinary(key, r.Text());
          break;
        case kFlatDuration:
          enc.AddDuration(key, std::chrono::nanoseconds(static_cast<int64_t>(r.Long())));
          break;
        case kFlatJSON: {
          const JSONTextView value(r.Text());
          err = enc.AddReflected(key, &value);
          break;
        }
        case kFlatField:
          o_.fields_[r.Word()].AddTo(enc);
          break;
        case kFlatInline:
          // An inline object's failure leaves what it wrote, as in a section.
          (void)o_.inlined_[r.Word()]->MarshalLogObject(enc);
          break;
        case kFlatObject:
        case kFlatArray: {
          // The stored end lies just past the closing byte, so the contents stop at end - 1.
          // Skipping to end resumes at the next part even if the encoder gave up halfway through
          // this one.
          const size_t end = r.Word();
          const FlatPart part(o_, r.At(), end - 1);
          err = kind == kFlatObject ? enc.AddObject(key, part) : enc.AddArray(key, part);
          r.Skip(end);
          break;
        }
        default:
          break;
      }
      // As a field's nested value reports its failure.
      if (err) enc.AddString(std::string(key) + "Error", err.Text());
    }
    return {};
  }

  kxerr::Error MarshalLogArray(ArrayEncoder& enc) const override {
    FlatReader r(o_.bytes_.get(), begin_);
    while (r.At() < end_) {
      if (r.Kind() == kFlatElementString) {
        enc.AppendString(r.Text());
        continue;
      }
      const size_t end = r.Word();
      // An array has no key to report under, so the failure goes up to the object that holds it.
      if (kxerr::Error err = enc.AppendObject(FlatPart(o_, r.At(), end - 1))) return err;
      r.Skip(end);
    }
    return {};
  }

 private:
  const FlatObject& o_;
  size_t begin_;
  size_t end_;
};

// Doubles from the current block: with 1024 bytes in use, a need of 3000 goes through 2048 to
// 4096. The bytes move, so pointers taken before a growth are stale.
void FlatObject::reserve(size_t n) {
  // Most reports fit the first block; larger ones double.
  size_t capacity = capacity_ == 0 ? 1024 : capacity_ * 2;
  while (capacity < n) capacity *= 2;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

namespace {

// v's length and bytes at at; the end of what was written.
char* putText(char* at, std::string_view v) {
  const auto n = static_cast<uint32_t>(v.size());
  // Copied rather than assigned, since the position may not be aligned for a 32-bit word.
  std::memcpy(at, &n, kFlatWord);
  // An empty view may hold a null pointer, which must not reach memcpy.
  if (!v.empty()) std::memcpy(at + kFlatWord, v.data(), v.size());
  return at + kFlatWord + v.size();
}

void putWord(char* at, uint64_t v) {
  const auto w = static_cast<uint32_t>(v);
  std::memcpy(at, &w, kFlatWord);
}

}  // namespace

// Returns the place for the value. extra must be the exact number of bytes the caller then writes
// there.
char* FlatObject::addKeyed(char op, std::string_view key, size_t extra) {
  // One growth for the whole part: a report is some hundred of them.
  char* at = grow(1 + kFlatWord + key.size() + extra);
  *at = op;
  return putText(at + 1, key);
}

void FlatObject::AddBool(std::string_view key, bool v) { *addKeyed(kFlatBool, key, 1) = v ? 1 : 0; }

void FlatObject::AddUint64(std::string_view key, uint64_t v) {
  std::memcpy(addKeyed(kFlatUint64, key, sizeof v), &v, sizeof v);
}

void FlatObject::AddString(std::string_view key, std::string_view v) {
  putText(addKeyed(kFlatString, key, kFlatWord + v.size()), v);
}

void FlatObject::AddBinary(std::string_view key, std::string_view v) {
  putText(addKeyed(kFlatBinary, key, kFlatWord + v.size()), v);
}

void FlatObject::AddDuration(std::string_view key, std::chrono::nanoseconds v) {
  // A negative duration survives the unsigned form: the reader casts it back to int64_t.
  const auto n = static_cast<uint64_t>(v.count());
  std::memcpy(addKeyed(kFlatDuration, key, sizeof n), &n, sizeof n);
}

void FlatObject::AddJSON(std::string_view key, std::string_view json) {
  putText(addKeyed(kFlatJSON, key, kFlatWord + json.size()), json);
}

void FlatObject::AddField(Field f) {
  // The size before the push is the index the new field will get, so this line must stay ahead of
  // the push.
  putWord(addKeyed(kFlatField, {}, kFlatWord), fields_.size());
  fields_.push_back(std::move(f));
}

void FlatObject::AddInline(std::shared_ptr<const ObjectMarshaler> object) {
  putWord(addKeyed(kFlatInline, {}, kFlatWord), inlined_.size());
  inlined_.push_back(std::move(object));
}

size_t FlatObject::open(char op, std::string_view key, bool keyed) {
  // An offset, not a pointer, because later growth may move the bytes. The zero written below
  // holds the place of the end until Close.
  const size_t mark = size_;
  if (keyed) {
    putWord(addKeyed(op, key, kFlatWord), 0);
  } else {
    char* at = grow(1 + kFlatWord);
    *at = op;
    putWord(at + 1, 0);
  }
  return mark;
}

size_t FlatObject::Open(std::string_view key) { return open(kFlatObject, key, true); }
size_t FlatObject::OpenArray(std::string_view key) { return open(kFlatArray, key, true); }
size_t FlatObject::OpenElement() { return open(kFlatElement, {}, false); }

void FlatObject::AppendString(std::string_view v) {
  char* at = grow(1 + kFlatWord + v.size());
  *at = kFlatElementString;
  putText(at + 1, v);
}

// With four-byte words, Open("a") at 0 puts the end word at 6 and contents at 10. Adding a bool
// with key "b" takes 7 bytes, the closing byte lands at 17, and 18 is stored as the end.
bool FlatObject::Close(size_t mark) {
  char* b = bytes_.get();
  size_t word = mark + 1;
  // Elements have no key; for other kinds the key's length and bytes lie before the end word.
  if (b[mark] != kFlatElement) word += kFlatWord + FlatWordAt(b, word);
  // Nothing was added since the opening, so the part is taken back whole and false tells the
  // caller it is gone.
  if (size_ == word + kFlatWord) {
    size_ = mark;
    return false;
  }
  *grow(1) = kFlatEnd;
  const auto end = static_cast<uint32_t>(size_);
  // Fetches the bytes again, since writing the closing byte may have moved them and left b stale.
  std::memcpy(bytes_.get() + word, &end, kFlatWord);
  return true;
}

kxerr::Error FlatObject::MarshalLogObject(ObjectEncoder& enc) const {
  // The outermost object has no closing byte, so its contents run to size_ itself. Parts opened
  // inside must be closed by now, as their end word is zero until then.
  return FlatPart(*this, 0, size_).MarshalLogObject(enc);
}

}  // namespace orvane::kxlog
