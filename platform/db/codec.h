// The value level of the database encoding: the self-encoding contract of every
// stored key and value (DatabaseMarshaler, DatabaseUnmarshaler, Key), the field
// encoder with which records are written and read field by field, and the
// primitive codecs. These bytes are the on-disk format: every width, order and
// length prefix here must stay as it is, byte for byte, across builds.
//
// Thread safety: codec values are plain values; a FieldEncoder belongs to one
// thread for one record.
#pragma once

#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::db {

using Bytes = std::vector<uint8_t>;
// A read-only view of stored bytes; valid only as long as its owner says.
using ByteView = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline const kxerr::Error ErrSmallBuffer = kxerr::New("a buffer is too small");
inline const kxerr::Error ErrStringTooLong = kxerr::New("string is too long");
inline const kxerr::Error ErrSliceTooLong = kxerr::New("slice is too long");
inline const kxerr::Error ErrMapTooManyKeys = kxerr::New("map has too many keys");

// What MarshalTo reports: the bytes written at the start of the buffer and the
// error, both at once (a composite key reports the bytes written before its
// failing part).
struct [[nodiscard]] MarshalResult {
  size_t n = 0;
  kxerr::Error err;
};

// DatabaseMarshaler writes its own encoding.
class DatabaseMarshaler {
 public:
  virtual ~DatabaseMarshaler() = default;
  // Writes the encoding at the start of buf. A failing codec writes nothing
  // of its own and reports 0.
  virtual MarshalResult MarshalTo(MutableBytes buf) const = 0;
  // The exact number of bytes MarshalTo writes for the current value.
  virtual size_t Size() const = 0;
};

// DatabaseUnmarshaler decodes itself in place from the start of data; bytes
// after its encoding are ignored (they belong to the next field).
class DatabaseUnmarshaler {
 public:
  virtual ~DatabaseUnmarshaler() = default;
  // After a successful decode: the number of bytes the decode consumed.
  virtual size_t Size() const = 0;
  // After a failure the value is unspecified and must not be used.
  [[nodiscard]] virtual kxerr::Error UnmarshalBinary(ByteView data) = 0;
};

// Key is a stored key: an encoding plus a readable form for log records and
// error texts.
class Key : public DatabaseMarshaler {
 public:
  virtual std::string String() const = 0;
};

// Structural forms of the contract, for generic code (table keys, lists,
// maps) that also takes types which cannot derive from the interfaces above.
// A MarshalTo that returns a bare count is one that never fails once its
// caller has checked the room (the 16-byte hash values).
template <class T>
concept Marshalable = requires(const T& t, MutableBytes b) {
  { t.Size() } -> std::convertible_to<size_t>;
  t.MarshalTo(b);
} && (std::same_as<decltype(std::declval<const T&>().MarshalTo(std::declval<MutableBytes>())), MarshalResult> ||
      std::convertible_to<decltype(std::declval<const T&>().MarshalTo(std::declval<MutableBytes>())), size_t>);
template <class T>
concept KeyLike = Marshalable<T> && requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Unmarshalable = requires(T& t, ByteView d) {
  { t.Size() } -> std::convertible_to<size_t>;
  { t.UnmarshalBinary(d) } -> std::same_as<kxerr::Error>;
};

namespace detail {
template <Marshalable M>
MarshalResult Marshal(const M& m, MutableBytes buf) {
  if constexpr (std::same_as<decltype(m.MarshalTo(buf)), MarshalResult>) {
    return m.MarshalTo(buf);
  } else {
    return {static_cast<size_t>(m.MarshalTo(buf)), {}};
  }
}

// The codecs below run once per field of every record the engine reads or
// writes, so their paths that succeed are inline here and every failure goes
// through one of these out-of-line builders: the cost of a record stays that
// of its bytes, not of a call and an error value per field.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian targets are not supported");

template <class U>
inline void StoreBE(uint8_t* p, U v) noexcept {
  if constexpr (sizeof(U) > 1 && std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, sizeof(U));
}

template <class U>
inline U LoadBE(const uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof(U));
  if constexpr (sizeof(U) > 1 && std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Copies n bytes as two words that overlap in the middle.
// REQUIRES: sizeof(Word) <= n <= 2 * sizeof(Word).
template <class Word>
inline void CopyTwoWords(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  Word head, tail;
  std::memcpy(&head, src, sizeof(Word));
  std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
}
// Copies n bytes. Texts of records (type names, versions, field names) are
// mostly a few bytes long: up to 16 bytes move in two words or half-words,
// without a call; longer ones go to memcpy.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    CopyTwoWords<uint64_t>(dst, src, n);
  } else if (n >= 4) {
    CopyTwoWords<uint32_t>(dst, src, n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Sets v to the n bytes at src, in the storage v has when it is large
// enough.
inline void AssignText(std::string& v, const uint8_t* src, size_t n) {
  v.resize(n);
  CopyBytes(reinterpret_cast<uint8_t*>(v.data()), src, n);
}

// cause wrapped with "can't serialize '<type>' type" or "can't deserialize
// '<type>' type".
[[gnu::cold]] kxerr::Error SerializeError(const kxerr::Error& cause, std::string_view type);
[[gnu::cold]] kxerr::Error DeserializeError(const kxerr::Error& cause, std::string_view type);
[[gnu::cold]] kxerr::Error String8ReadError(ByteView data);
[[gnu::cold]] kxerr::Error RawReadError(size_t lenWidth, ByteView data);
[[gnu::cold]] kxerr::Error EncodedWriteError();
[[gnu::cold]] void ReadOnlyWrite();

template <class Len>
inline size_t TextSize(size_t len) noexcept {
  // The wider codecs report 0 past their limit, so that a table key around an
  // oversized text still sizes its buffer for the table bytes alone.
  if constexpr (sizeof(Len) > 1) {
    if (len > std::numeric_limits<Len>::max()) return 0;
  }
  return len + sizeof(Len);
}

template <class Len>
inline MarshalResult MarshalText(std::string_view v, MutableBytes buf, std::string_view type) {
  const size_t need = v.size() + sizeof(Len);
  // Room is tested as two comparisons, without the sum, so that the compiler
  // sees the prefix store as guarded in every caller it inlines into.
  if (v.size() > std::numeric_limits<Len>::max() || buf.size() < sizeof(Len) ||
      buf.size() - sizeof(Len) < v.size()) [[unlikely]] {
    return {0, SerializeError(v.size() > std::numeric_limits<Len>::max() ? ErrStringTooLong : ErrSmallBuffer,
                              type)};
  }
  StoreBE(buf.data(), static_cast<Len>(v.size()));
  CopyBytes(buf.data() + sizeof(Len), reinterpret_cast<const uint8_t*>(v.data()), v.size());
  return {need, {}};
}

template <class Len>
inline kxerr::Error UnmarshalText(std::string& v, ByteView data, std::string_view type) {
  if (data.size() < sizeof(Len)) [[unlikely]] return DeserializeError(ErrSmallBuffer, type);
  const size_t len = LoadBE<Len>(data.data());
  if (data.size() - sizeof(Len) < len) [[unlikely]] return DeserializeError(ErrSmallBuffer, type);
  AssignText(v, data.data() + sizeof(Len), len);
  return {};
}

template <class Len>
inline MarshalResult MarshalRaw(ByteView v, MutableBytes buf) {
  if (v.size() > std::numeric_limits<Len>::max()) [[unlikely]] return {0, ErrSliceTooLong};
  const size_t need = v.size() + sizeof(Len);
  if (buf.size() < sizeof(Len) || buf.size() - sizeof(Len) < v.size()) [[unlikely]] {
    return {0, ErrSmallBuffer};
  }
  StoreBE(buf.data(), static_cast<Len>(v.size()));
  if (!v.empty()) std::memcpy(buf.data() + sizeof(Len), v.data(), v.size());
  return {need, {}};
}

template <class Len>
inline kxerr::Error UnmarshalRaw(std::vector<uint8_t>& v, ByteView data) {
  // The length comes from stored data: it is checked against what is there
  // before room is made for it, so that a corrupt length never allocates its
  // size.
  if (data.size() < sizeof(Len) || data.size() - sizeof(Len) < LoadBE<Len>(data.data())) [[unlikely]] {
    return RawReadError(sizeof(Len), data);
  }
  const uint8_t* src = data.data() + sizeof(Len);
  v.assign(src, src + LoadBE<Len>(data.data()));  // reuses the capacity that is there
  return {};
}

}  // namespace detail

class FieldEncoder;

namespace detail {
// FixedCodec<T> writes and reads a field of type T whose encoding always has
// the same width, into or from room that the caller has already checked
// (Put, Get), and through a field encoder with the checks of its codec
// (MarshalOne, UnmarshalOne). It is defined below for the codecs that declare
// a fixed width and for the plain integers.
template <class T>
struct FixedCodec;
}  // namespace detail

// A field that MarshalFields and UnmarshalFields take: a codec of fixed width
// (one with kFixedWidth, PutFixed and GetFixed beside its MarshalTo and
// UnmarshalBinary) or a plain integer of 1, 2, 4 or 8 bytes, which is
// encoded exactly as its UInt8 ... UInt64, Int32 or Int64 codec encodes it.
template <class T>
concept FixedWidthField = requires { detail::FixedCodec<T>::kWidth; };

// A run of fixed-width fields written or read at p one after the other, with
// no room check, for the record codecs that check the room of a whole record
// once; the end of the run is returned. REQUIRES: the run's width of room at p.
template <FixedWidthField... F>
uint8_t* PutFixedFields(uint8_t* p, const F&... fields) noexcept;
template <FixedWidthField... F>
const uint8_t* GetFixedFields(const uint8_t* p, F&... fields) noexcept;

// FieldEncoder is the cursor with which a record is written or read. It refers
// to the caller's buffer and owns nothing. The first failure is kept; every
// later operation does nothing, so a run of calls is checked once at its end.
class FieldEncoder {
 public:
  // An encoder that writes into buf.
  explicit FieldEncoder(MutableBytes buf) noexcept : buf_(buf), writable_(true) {}
  // An encoder that reads from data; writing through it stops the process.
  explicit FieldEncoder(ByteView data) noexcept
      : buf_(const_cast<uint8_t*>(data.data()), data.size()), writable_(false) {}
  explicit FieldEncoder(std::vector<uint8_t>& buf) noexcept : FieldEncoder(MutableBytes(buf)) {}
  explicit FieldEncoder(const std::vector<uint8_t>& data) noexcept : FieldEncoder(ByteView(data)) {}

  // Bytes written or consumed so far.
  size_t Size() const noexcept { return pos_; }
  ByteView Buffer() const noexcept { return buf_; }
  // What has been written: the first Size() bytes.
  ByteView Bytes() const noexcept { return ByteView(buf_).first(pos_); }
  ByteView FreeBytes() const noexcept { return ByteView(buf_).subspan(pos_); }
  MutableBytes MutableFreeBytes() const {
    if (!writable_) [[unlikely]] detail::ReadOnlyWrite();
    return buf_.subspan(pos_);
  }
  const kxerr::Error& Error() const noexcept { return err_; }

  // Advances the position unchecked. REQUIRES: the position stays within the
  // buffer.
  void Shift(size_t n) noexcept {
    if (!err_) pos_ += n;
  }
  // Copies data to the position; ErrSmallBuffer when it does not fit.
  void PutBytes(ByteView data) {
    if (err_) return;
    MutableBytes free = MutableFreeBytes();
    if (free.size() < data.size()) [[unlikely]] {
      err_ = ErrSmallBuffer;
      return;
    }
    if (!data.empty()) std::memcpy(free.data(), data.data(), data.size());
    pos_ += data.size();
  }
  // A new copy of the next n bytes; ErrSmallBuffer and empty when fewer remain.
  db::Bytes GetBytes(size_t n);
  // Fills dst from the position; ErrSmallBuffer when fewer bytes remain.
  void GetBytesTo(MutableBytes dst) {
    if (err_) return;
    if (buf_.size() - pos_ < dst.size()) [[unlikely]] {
      err_ = ErrSmallBuffer;
      return;
    }
    if (!dst.empty()) std::memcpy(dst.data(), buf_.data() + pos_, dst.size());
    pos_ += dst.size();
  }

  // Writes field on the free bytes. The field's error becomes the pending
  // error; on success the position advances by the field's count, which is
  // returned. With a pending error: does nothing and returns 0.
  template <Marshalable M>
  size_t MarshalField(const M& field) {
    if (err_) return 0;
    MarshalResult r = detail::Marshal(field, MutableFreeBytes());
    if (r.err) [[unlikely]] {
      err_ = std::move(r.err);
    } else {
      pos_ += r.n;
    }
    return r.n;
  }
  // MarshalField, then raises any pending error as a fault (a broken
  // invariant of the caller).
  template <Marshalable M>
  size_t MustMarshalField(const M& field) {
    size_t n = MarshalField(field);
    if (err_) kxerr::Raise(err_);
    return n;
  }
  // Decodes field from the free bytes; on success the position advances by
  // the field's Size after decoding. (field may be a temporary adaptor such
  // as Into.)
  template <class U>
    requires Unmarshalable<std::remove_cvref_t<U>>
  void UnmarshalField(U&& field) {
    if (err_) return;
    kxerr::Error e = field.UnmarshalBinary(FreeBytes());
    if (e) [[unlikely]] {
      err_ = std::move(e);
    } else {
      pos_ += field.Size();
    }
  }
  template <Unmarshalable U>
  void MustUnmarshalField(U& field) {
    UnmarshalField(field);
    if (err_) kxerr::Raise(err_);
  }

  // A run of fields of fixed width, written or read one after the other
  // exactly as MarshalField or UnmarshalField on each in turn would, with the
  // room checked once for the whole run. When the run does not fit, its
  // fields go one by one through their codecs, so that the fields before the
  // first one that does not fit are written or read and the error is that
  // field's codec's.
  template <FixedWidthField... F>
  void MarshalFields(const F&... fields) {
    if (err_) return;
    constexpr size_t n = (detail::FixedCodec<F>::kWidth + ...);
    MutableBytes free = MutableFreeBytes();
    if (free.size() < n) [[unlikely]] return MarshalFieldsOneByOne(fields...);
    PutFixedFields(free.data(), fields...);
    pos_ += n;
  }
  template <FixedWidthField... F>
  void UnmarshalFields(F&... fields) {
    if (err_) return;
    constexpr size_t n = (detail::FixedCodec<F>::kWidth + ...);
    if (buf_.size() - pos_ < n) [[unlikely]] return UnmarshalFieldsOneByOne(fields...);
    GetFixedFields(buf_.data() + pos_, fields...);
    pos_ += n;
  }

  // Sets the pending error unless one is pending already; for record codecs
  // that check something the field codecs cannot.
  void SetError(kxerr::Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  // The short runs, kept out of line: only their first failing field costs.
  template <class... F>
  [[gnu::cold, gnu::noinline]] void MarshalFieldsOneByOne(const F&... fields) {
    (detail::FixedCodec<F>::MarshalOne(*this, fields), ...);
  }
  template <class... F>
  [[gnu::cold, gnu::noinline]] void UnmarshalFieldsOneByOne(F&... fields) {
    (detail::FixedCodec<F>::UnmarshalOne(*this, fields), ...);
  }

  std::span<uint8_t> buf_;
  size_t pos_ = 0;
  kxerr::Error err_;
  bool writable_;
};

inline FieldEncoder NewFieldEncoder(MutableBytes buf) { return FieldEncoder(buf); }
inline FieldEncoder NewFieldEncoder(ByteView data) { return FieldEncoder(data); }

// MarshalField allocates exactly Size() bytes and encodes m into them; a stored
// encoding is therefore always exactly Size bytes long.
template <Marshalable M>
kx::Result<Bytes> MarshalField(const M& m) {
  Bytes out(static_cast<size_t>(m.Size()));
  MarshalResult r = detail::Marshal(m, out);
  if (r.err) return kx::Err(std::move(r.err));
  return out;
}

// Fixed-width integers, big-endian (two's complement for the signed ones), so
// that the byte order of keys is the numeric order of their unsigned fields.
#define ORVANE_DB_INT_CODEC(Name, Type)                                  \
  class Name final : public Key, public DatabaseUnmarshaler {            \
   public:                                                               \
    constexpr Name() noexcept = default;                                 \
    constexpr Name(Type v) noexcept : value(v) {} /* NOLINT */           \
    static constexpr size_t kFixedWidth = sizeof(Type);                  \
    /* The encoding of v at p and back. REQUIRES: kFixedWidth bytes of  \
       room at p (also for the three below). */                          \
    static void StoreFixed(uint8_t* p, Type v) noexcept {                \
      detail::StoreBE(p, static_cast<std::make_unsigned_t<Type>>(v));    \
    }                                                                    \
    static Type LoadFixed(const uint8_t* p) noexcept {                   \
      return static_cast<Type>(detail::LoadBE<std::make_unsigned_t<Type>>(p)); \
    }                                                                    \
    void PutFixed(uint8_t* p) const noexcept { StoreFixed(p, value); }   \
    void GetFixed(const uint8_t* p) noexcept { value = LoadFixed(p); }   \
    MarshalResult MarshalTo(MutableBytes buf) const override {           \
      if (buf.size() < sizeof(Type)) [[unlikely]] {                      \
        return {0, detail::SerializeError(ErrSmallBuffer, #Name)};       \
      }                                                                  \
      PutFixed(buf.data());                                              \
      return {sizeof(Type), {}};                                         \
    }                                                                    \
    size_t Size() const override { return sizeof(Type); }                \
    std::string String() const override;                                 \
    [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override { \
      if (data.size() < sizeof(Type)) [[unlikely]] {                     \
        return detail::DeserializeError(ErrSmallBuffer, #Name);          \
      }                                                                  \
      GetFixed(data.data());                                             \
      return {};                                                         \
    }                                                                    \
    friend bool operator==(const Name& a, const Name& b) noexcept {      \
      return a.value == b.value;                                         \
    }                                                                    \
    Type value = 0;                                                      \
  }

ORVANE_DB_INT_CODEC(UInt8, uint8_t);
ORVANE_DB_INT_CODEC(UInt16, uint16_t);
ORVANE_DB_INT_CODEC(UInt32, uint32_t);
ORVANE_DB_INT_CODEC(UInt64, uint64_t);
ORVANE_DB_INT_CODEC(Int32, int32_t);
ORVANE_DB_INT_CODEC(Int64, int64_t);
#undef ORVANE_DB_INT_CODEC

namespace detail {

// A codec that declares its fixed width is written and read through its own
// PutFixed and GetFixed, and one by one through its MarshalTo and
// UnmarshalBinary.
template <class T>
concept DeclaresFixedWidth = Marshalable<T> && Unmarshalable<T> && requires(const T& c, T& m, uint8_t* p) {
  { T::kFixedWidth } -> std::convertible_to<size_t>;
  c.PutFixed(p);
  m.GetFixed(static_cast<const uint8_t*>(p));
};

template <class T>
  requires DeclaresFixedWidth<T>
struct FixedCodec<T> {
  static constexpr size_t kWidth = T::kFixedWidth;
  static void Put(uint8_t* p, const T& v) noexcept { v.PutFixed(p); }
  static void Get(const uint8_t* p, T& v) noexcept { v.GetFixed(p); }
  static void MarshalOne(FieldEncoder& enc, const T& v) { enc.MarshalField(v); }
  static void UnmarshalOne(FieldEncoder& enc, T& v) { enc.UnmarshalField(v); }
};

// A plain integer goes through the integer codec of its width and sign.
template <class T, class Codec>
struct IntFixedCodec {
  static constexpr size_t kWidth = Codec::kFixedWidth;
  static void Put(uint8_t* p, T v) noexcept { Codec::StoreFixed(p, v); }
  static void Get(const uint8_t* p, T& v) noexcept { v = Codec::LoadFixed(p); }
  static void MarshalOne(FieldEncoder& enc, T v) { enc.MarshalField(Codec(v)); }
  static void UnmarshalOne(FieldEncoder& enc, T& v) {
    Codec c;
    enc.UnmarshalField(c);
    if (!enc.Error()) v = c.value;
  }
};

// The integer codec of T's width and sign: UInt8 to UInt64, Int32, Int64.
template <class T>
using IntCodecOf = std::conditional_t<
    std::is_signed_v<T>, std::conditional_t<sizeof(T) == 4, Int32, Int64>,
    std::conditional_t<sizeof(T) == 1, UInt8,
                       std::conditional_t<sizeof(T) == 2, UInt16, std::conditional_t<sizeof(T) == 4, UInt32, UInt64>>>>;

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (std::is_unsigned_v<T> || sizeof(T) >= 4)
struct FixedCodec<T> : IntFixedCodec<T, IntCodecOf<T>> {};

}  // namespace detail

template <FixedWidthField... F>
inline uint8_t* PutFixedFields(uint8_t* p, const F&... fields) noexcept {
  ((detail::FixedCodec<F>::Put(p, fields), p += detail::FixedCodec<F>::kWidth), ...);
  return p;
}
template <FixedWidthField... F>
inline const uint8_t* GetFixedFields(const uint8_t* p, F&... fields) noexcept {
  ((detail::FixedCodec<F>::Get(p, fields), p += detail::FixedCodec<F>::kWidth), ...);
  return p;
}

// Length-prefixed texts: String8 (1-byte length, at most 255 bytes), String16
// (2 bytes, at most 65535) and String32 (4 bytes, at most 4294967295). The
// length counts bytes; UTF-8 is not checked.
#define ORVANE_DB_STRING_CODEC(Name, Len)                                \
  class Name final : public Key, public DatabaseUnmarshaler {            \
   public:                                                               \
    using ValueView = std::string_view;                                  \
    using ValueType = std::string;                                       \
    Name() = default;                                                    \
    Name(std::string v) : value(std::move(v)) {} /* NOLINT */            \
    Name(std::string_view v) : value(v) {}       /* NOLINT */            \
    Name(const char* v) : value(v) {}            /* NOLINT */            \
    /* The encoding of v, without a codec value holding a copy of it. */ \
    static size_t SizeOf(std::string_view v) noexcept { return detail::TextSize<Len>(v.size()); } \
    static MarshalResult MarshalValue(std::string_view v, MutableBytes buf) { \
      return detail::MarshalText<Len>(v, buf, #Name);                    \
    }                                                                    \
    /* Decodes into v, reusing its storage; a failure leaves v alone. */ \
    [[nodiscard]] static kxerr::Error UnmarshalValue(std::string& v, ByteView data); \
    MarshalResult MarshalTo(MutableBytes buf) const override { return MarshalValue(value, buf); } \
    size_t Size() const override { return SizeOf(value); }               \
    std::string String() const override { return value; }                \
    [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override { \
      return UnmarshalValue(value, data);                                \
    }                                                                    \
    /* ErrStringTooLong when the text reaches the codec's limit. */      \
    [[nodiscard]] kxerr::Error Validate() const;                         \
    friend bool operator==(const Name& a, const Name& b) noexcept {      \
      return a.value == b.value;                                         \
    }                                                                    \
    std::string value;                                                   \
  }

ORVANE_DB_STRING_CODEC(String8, uint8_t);
ORVANE_DB_STRING_CODEC(String16, uint16_t);
ORVANE_DB_STRING_CODEC(String32, uint32_t);
#undef ORVANE_DB_STRING_CODEC

inline kxerr::Error String8::UnmarshalValue(std::string& v, ByteView data) {
  if (data.empty() || data.size() - 1 < data[0]) [[unlikely]] return detail::String8ReadError(data);
  detail::AssignText(v, data.data() + 1, data[0]);
  return {};
}
inline kxerr::Error String16::UnmarshalValue(std::string& v, ByteView data) {
  return detail::UnmarshalText<uint16_t>(v, data, "String16");
}
inline kxerr::Error String32::UnmarshalValue(std::string& v, ByteView data) {
  return detail::UnmarshalText<uint32_t>(v, data, "String32");
}

// Length-prefixed byte strings: Raw16 (at most 65535 bytes) and Raw32 (at most
// 4294967295). They have no readable form.
#define ORVANE_DB_RAW_CODEC(Name, Len)                                   \
  class Name final : public DatabaseMarshaler, public DatabaseUnmarshaler { \
   public:                                                               \
    using ValueView = ByteView;                                          \
    using ValueType = db::Bytes;                                         \
    Name() = default;                                                    \
    Name(db::Bytes v) : value(std::move(v)) {} /* NOLINT */              \
    /* The encoding of v, without a codec value holding a copy of it. */ \
    static size_t SizeOf(ByteView v) noexcept { return v.size() + sizeof(Len); } \
    static MarshalResult MarshalValue(ByteView v, MutableBytes buf) {    \
      return detail::MarshalRaw<Len>(v, buf);                            \
    }                                                                    \
    /* Decodes into v, reusing its storage; a failure leaves v alone. */ \
    [[nodiscard]] static kxerr::Error UnmarshalValue(db::Bytes& v, ByteView data) { \
      return detail::UnmarshalRaw<Len>(v, data);                         \
    }                                                                    \
    MarshalResult MarshalTo(MutableBytes buf) const override { return MarshalValue(value, buf); } \
    size_t Size() const override { return SizeOf(value); }               \
    [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override { \
      return UnmarshalValue(value, data);                                \
    }                                                                    \
    /* ErrSliceTooLong when the bytes reach the codec's limit. */        \
    [[nodiscard]] kxerr::Error Validate() const;                         \
    friend bool operator==(const Name& a, const Name& b) noexcept {      \
      return a.value == b.value;                                         \
    }                                                                    \
    db::Bytes value;                                                     \
  }

ORVANE_DB_RAW_CODEC(Raw16, uint16_t);
ORVANE_DB_RAW_CODEC(Raw32, uint32_t);
#undef ORVANE_DB_RAW_CODEC

// Borrowed encodes a text or bytes that the caller keeps alive exactly as its
// Codec (String8, String16, String32, Raw16, Raw32) would, and Into decodes
// with the Codec straight into the caller's string or bytes: record codecs
// read and write their members through them instead of through a codec value
// holding a copy. A failed decode through Into leaves the member as it was.
template <class Codec>
class Borrowed final {
 public:
  explicit Borrowed(typename Codec::ValueView v) noexcept : v_(v) {}
  size_t Size() const noexcept { return Codec::SizeOf(v_); }
  MarshalResult MarshalTo(MutableBytes buf) const { return Codec::MarshalValue(v_, buf); }

 private:
  typename Codec::ValueView v_;
};

template <class Codec>
class Into final {
 public:
  explicit Into(typename Codec::ValueType& v) noexcept : v_(&v) {}
  size_t Size() const noexcept { return Codec::SizeOf(*v_); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) { return Codec::UnmarshalValue(*v_, data); }

 private:
  typename Codec::ValueType* v_;
};

// Encoded holds bytes that already are an encoding (keys and prefixes built
// elsewhere). Decoding takes every byte it is given, so read back it can only
// be the last field of a record or a whole key.
class Encoded final : public Key, public DatabaseUnmarshaler {
 public:
  Encoded() = default;
  Encoded(db::Bytes v) : value(std::move(v)) {}  // NOLINT
  explicit Encoded(ByteView v) : value(v.begin(), v.end()) {}
  MarshalResult MarshalTo(MutableBytes buf) const override {
    if (buf.size() < value.size()) [[unlikely]] return {0, detail::EncodedWriteError()};
    if (!value.empty()) std::memcpy(buf.data(), value.data(), value.size());
    return {value.size(), {}};
  }
  size_t Size() const override { return value.size(); }
  // Lower-case hexadecimal, two digits a byte.
  std::string String() const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override {
    value.assign(data.begin(), data.end());
    return {};
  }
  friend bool operator==(const Encoded& a, const Encoded& b) noexcept { return a.value == b.value; }
  db::Bytes value;
};

// Empty encodes to nothing: the value of index tables whose key carries all
// information, and the prefix of a whole-database walk.
class Empty final : public Key, public DatabaseUnmarshaler {
 public:
  MarshalResult MarshalTo(MutableBytes) const override { return {0, {}}; }
  size_t Size() const override { return 0; }
  std::string String() const override { return "nil"; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView) override { return {}; }
};

// Time is a point in time with nanosecond resolution, or unset. It is stored
// as signed milliseconds since the Unix epoch, 0 meaning unset, so the part
// below a millisecond is lost and the epoch instant itself reads back as unset.
// Instants carry no zone: the local zone of the process applies only when a
// time is shown.
class Time final : public Key, public DatabaseUnmarshaler {
 public:
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The unset time (the zero instant, 0001-01-01 00:00:00 UTC).
  Time() = default;
  explicit Time(Point p) : point_(p) {}
  template <class D>
  explicit Time(std::chrono::sys_time<D> p)
      : point_(std::chrono::time_point_cast<std::chrono::nanoseconds>(p)) {}
  static Time FromUnixMilli(int64_t ms) { return Time(PointFromUnixMilli(ms)); }

  bool IsUnset() const noexcept { return !point_.has_value(); }
  // REQUIRES: !IsUnset().
  Point point() const { return *point_; }
  // Milliseconds since the Unix epoch, rounded down; the unset time gives the
  // count of the zero instant.
  int64_t UnixMilli() const noexcept {
    if (!point_) return kZeroInstantUnixMilli;
    return std::chrono::floor<std::chrono::milliseconds>(point_->time_since_epoch()).count();
  }

  static constexpr size_t kFixedWidth = 8;
  // REQUIRES: 8 bytes of room at p (also for GetFixed).
  void PutFixed(uint8_t* p) const noexcept {
    detail::StoreBE(p, static_cast<uint64_t>(point_ ? UnixMilli() : int64_t{0}));
  }
  void GetFixed(const uint8_t* p) noexcept {
    const auto ms = static_cast<int64_t>(detail::LoadBE<uint64_t>(p));
    if (ms == 0) {
      point_.reset();
    } else {
      point_ = PointFromUnixMilli(ms);
    }
  }
  MarshalResult MarshalTo(MutableBytes buf) const override {
    if (buf.size() < 8) [[unlikely]] return {0, detail::SerializeError(ErrSmallBuffer, "UInt64")};
    PutFixed(buf.data());
    return {8, {}};
  }
  size_t Size() const override { return 8; }
  // The millisecond count read as an unsigned 64-bit number.
  std::string String() const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override {
    if (data.size() < 8) [[unlikely]] return detail::DeserializeError(ErrSmallBuffer, "UInt64");
    GetFixed(data.data());
    return {};
  }

  // Equal instants (or both unset).
  friend bool operator==(const Time& a, const Time& b) noexcept { return a.point_ == b.point_; }

 private:
  // Milliseconds from the Unix epoch back to 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroInstantUnixMilli = -62135596800000;

  // Points in time are kept in nanoseconds (about 1678 to 2262); a stored
  // count outside that range saturates instead of overflowing.
  static Point PointFromUnixMilli(int64_t ms) noexcept {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
    if (ms > kMax) return Point::max();
    if (ms < -kMax) return Point::min();
    return Point(std::chrono::milliseconds(ms));
  }

  std::optional<Point> point_;
};

// DurationMs is a signed count of milliseconds (cache periods of fields).
class DurationMs final : public DatabaseMarshaler, public DatabaseUnmarshaler {
 public:
  constexpr DurationMs() = default;
  constexpr explicit DurationMs(int64_t ms) : ms_(ms) {}
  // Truncates the span toward zero to whole milliseconds.
  template <class Rep, class Period>
  static DurationMs NewDurationMs(std::chrono::duration<Rep, Period> span) {
    return DurationMs(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  }
  // The span in nanoseconds; a stored count beyond what nanoseconds hold
  // (about 292 years) saturates instead of overflowing, as Time does.
  std::chrono::nanoseconds Duration() const noexcept {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
    if (ms_ > kMax) return std::chrono::nanoseconds::max();
    if (ms_ < -kMax) return std::chrono::nanoseconds::min();
    return std::chrono::milliseconds(ms_);
  }
  int64_t Milliseconds() const noexcept { return ms_; }

  static constexpr size_t kFixedWidth = 8;
  // REQUIRES: 8 bytes of room at p (also for GetFixed).
  void PutFixed(uint8_t* p) const noexcept { detail::StoreBE(p, static_cast<uint64_t>(ms_)); }
  void GetFixed(const uint8_t* p) noexcept { ms_ = static_cast<int64_t>(detail::LoadBE<uint64_t>(p)); }
  MarshalResult MarshalTo(MutableBytes buf) const override {
    if (buf.size() < 8) [[unlikely]] return {0, detail::SerializeError(ErrSmallBuffer, "DurationMs")};
    PutFixed(buf.data());
    return {8, {}};
  }
  size_t Size() const override { return 8; }
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override {
    if (data.size() < 8) [[unlikely]] return detail::DeserializeError(ErrSmallBuffer, "DurationMs");
    GetFixed(data.data());
    return {};
  }
  friend bool operator==(const DurationMs& a, const DurationMs& b) noexcept { return a.ms_ == b.ms_; }

 private:
  int64_t ms_ = 0;
};

template <class Rep, class Period>
DurationMs NewDurationMs(std::chrono::duration<Rep, Period> span) {
  return DurationMs::NewDurationMs(span);
}

// KeyRef is a Key that refers to another key of a type known only at run
// time; the referred key must outlive it.
class KeyRef final : public Key {
 public:
  KeyRef(const Key& k) : k_(&k) {}  // NOLINT
  MarshalResult MarshalTo(MutableBytes buf) const override { return k_->MarshalTo(buf); }
  size_t Size() const override { return k_->Size(); }
  std::string String() const override { return k_->String(); }

 private:
  const Key* k_;
};

}  // namespace orvane::db
