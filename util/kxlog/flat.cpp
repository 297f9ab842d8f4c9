#include "util/kxlog/flat.h"

#include <cstring>
#include <utility>

namespace orvane::kxlog {

namespace {

// The parts of the byte run. Keyed parts hold their key's length and bytes
// after the kind; texts their length and bytes; nested parts, after that,
// the offset just past their end, set when they close.
enum FlatKind : char {
  kBool,
  kUint64,
  kString,
  kBinary,
  kDuration,
  kJSON,
  kField,
  kInline,
  kObject,
  kArray,
  kElement,
  kElementString,
  kEnd,
};

constexpr size_t kWord = sizeof(uint32_t);

uint32_t wordAt(const char* b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b + at, kWord);
  return v;
}

class FlatReader {
 public:
  FlatReader(const char* b, size_t at) : b_(b), at_(at) {}
  size_t At() const { return at_; }
  char Kind() { return b_[at_++]; }
  uint32_t Word() {
    uint32_t v = wordAt(b_, at_);
    at_ += kWord;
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
    FlatReader r(o_.bytes_.get(), begin_);
    while (r.At() < end_) {
      const char kind = r.Kind();
      const std::string_view key = r.Text();
      kxerr::Error err;
      switch (kind) {
        case kBool:
          enc.AddBool(key, r.Kind() != 0);
          break;
        case kUint64:
          enc.AddUint64(key, r.Long());
          break;
        case kString:
          enc.AddString(key, r.Text());
          break;
        case kBinary:
          enc.AddBinary(key, r.Text());
          break;
        case kDuration:
          enc.AddDuration(key, std::chrono::nanoseconds(static_cast<int64_t>(r.Long())));
          break;
        case kJSON: {
          const JSONTextView value(r.Text());
          err = enc.AddReflected(key, &value);
          break;
        }
        case kField:
          o_.fields_[r.Word()].AddTo(enc);
          break;
        case kInline:
          // An inline object's failure leaves what it wrote, as in a section.
          (void)o_.inlined_[r.Word()]->MarshalLogObject(enc);
          break;
        case kObject:
        case kArray: {
          const size_t end = r.Word();
          const FlatPart part(o_, r.At(), end - 1);
          err = kind == kObject ? enc.AddObject(key, part) : enc.AddArray(key, part);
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
      if (r.Kind() == kElementString) {
        enc.AppendString(r.Text());
        continue;
      }
      const size_t end = r.Word();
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

void FlatObject::reserve(size_t n) {
  // Most reports fit the first block; larger ones double.
  size_t capacity = capacity_ == 0 ? 1024 : capacity_ * 2;
  while (capacity < n) capacity *= 2;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

void FlatObject::addWord(uint64_t v) {
  const auto w = static_cast<uint32_t>(v);
  std::memcpy(grow(kWord), &w, kWord);
}

void FlatObject::addText(std::string_view v) {
  char* at = grow(kWord + v.size());
  const auto n = static_cast<uint32_t>(v.size());
  std::memcpy(at, &n, kWord);
  if (!v.empty()) std::memcpy(at + kWord, v.data(), v.size());
}

void FlatObject::addKeyed(char op, std::string_view key) {
  *grow(1) = op;
  addText(key);
}

void FlatObject::AddBool(std::string_view key, bool v) {
  addKeyed(kBool, key);
  *grow(1) = v ? 1 : 0;
}

void FlatObject::AddUint64(std::string_view key, uint64_t v) {
  addKeyed(kUint64, key);
  std::memcpy(grow(sizeof v), &v, sizeof v);
}

void FlatObject::AddString(std::string_view key, std::string_view v) {
  addKeyed(kString, key);
  addText(v);
}

void FlatObject::AddBinary(std::string_view key, std::string_view v) {
  addKeyed(kBinary, key);
  addText(v);
}

void FlatObject::AddDuration(std::string_view key, std::chrono::nanoseconds v) {
  addKeyed(kDuration, key);
  const auto n = static_cast<uint64_t>(v.count());
  std::memcpy(grow(sizeof n), &n, sizeof n);
}

void FlatObject::AddJSON(std::string_view key, std::string_view json) {
  addKeyed(kJSON, key);
  addText(json);
}

void FlatObject::AddField(Field f) {
  addKeyed(kField, {});
  addWord(fields_.size());
  fields_.push_back(std::move(f));
}

void FlatObject::AddInline(std::shared_ptr<const ObjectMarshaler> object) {
  addKeyed(kInline, {});
  addWord(inlined_.size());
  inlined_.push_back(std::move(object));
}

size_t FlatObject::open(char op, std::string_view key, bool keyed) {
  const size_t mark = size_;
  *grow(1) = op;
  if (keyed) addText(key);
  addWord(0);
  return mark;
}

size_t FlatObject::Open(std::string_view key) { return open(kObject, key, true); }
size_t FlatObject::OpenArray(std::string_view key) { return open(kArray, key, true); }
size_t FlatObject::OpenElement() { return open(kElement, {}, false); }

void FlatObject::AppendString(std::string_view v) {
  *grow(1) = kElementString;
  addText(v);
}

bool FlatObject::Close(size_t mark) {
  char* b = bytes_.get();
  size_t word = mark + 1;
  if (b[mark] != kElement) word += kWord + wordAt(b, word);
  if (size_ == word + kWord) {
    size_ = mark;
    return false;
  }
  *grow(1) = kEnd;
  const auto end = static_cast<uint32_t>(size_);
  std::memcpy(bytes_.get() + word, &end, kWord);
  return true;
}

kxerr::Error FlatObject::MarshalLogObject(ObjectEncoder& enc) const {
  return FlatPart(*this, 0, size_).MarshalLogObject(enc);
}

}  // namespace orvane::kxlog
