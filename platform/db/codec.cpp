#include "platform/db/codec.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "util/kxfmt/kxfmt.h"

namespace orvane::db {
namespace {

template <class U>
void PutBE(uint8_t* p, U v) {
  for (size_t i = sizeof(U); i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    if constexpr (sizeof(U) > 1) v >>= 8;
  }
}

template <class U>
U GetBE(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    if constexpr (sizeof(U) > 1) v <<= 8;
    v |= p[i];
  }
  return v;
}

// The "%X"-like form of the integers: "0x" and upper-case digits, a minus
// sign in front of the magnitude for negative signed values.
template <class T>
std::string HexText(T v) {
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    if (v < 0) return fmt::format("-0x{:X}", static_cast<U>(U(0) - static_cast<U>(v)));
    return fmt::format("0x{:X}", static_cast<U>(v));
  } else {
    return fmt::format("0x{:X}", static_cast<uint64_t>(v));
  }
}

template <class T>
MarshalResult MarshalInt(T v, MutableBytes buf, std::string_view type) {
  if (buf.size() < sizeof(T)) {
    return {0, kxerr::Wrapf(ErrSmallBuffer, "can't serialize '{}' type", type)};
  }
  PutBE(buf.data(), static_cast<std::make_unsigned_t<T>>(v));
  return {sizeof(T), {}};
}

template <class T>
kxerr::Error UnmarshalInt(T& v, ByteView data, std::string_view type) {
  if (data.size() < sizeof(T)) {
    return kxerr::Wrapf(ErrSmallBuffer, "can't deserialize '{}' type", type);
  }
  v = static_cast<T>(GetBE<std::make_unsigned_t<T>>(data.data()));
  return {};
}

template <class Len>
size_t StringSize(size_t len) {
  // The wider codecs report 0 past their limit, so that a table key around an
  // oversized text still sizes its buffer for the table bytes alone.
  if constexpr (sizeof(Len) > 1) {
    if (len > std::numeric_limits<Len>::max()) return 0;
  }
  return len + sizeof(Len);
}

template <class Len>
MarshalResult MarshalString(std::string_view v, MutableBytes buf, std::string_view type) {
  if (v.size() > std::numeric_limits<Len>::max()) {
    return {0, kxerr::Wrapf(ErrStringTooLong, "can't serialize '{}' type", type)};
  }
  size_t need = v.size() + sizeof(Len);
  if (buf.size() < need) return {0, kxerr::Wrapf(ErrSmallBuffer, "can't serialize '{}' type", type)};
  PutBE(buf.data(), static_cast<Len>(v.size()));
  if (!v.empty()) std::memcpy(buf.data() + sizeof(Len), v.data(), v.size());
  return {need, {}};
}

template <class Len>
kxerr::Error UnmarshalString(std::string& v, ByteView data, std::string_view type) {
  if (data.size() < sizeof(Len)) return kxerr::Wrapf(ErrSmallBuffer, "can't deserialize '{}' type", type);
  size_t len = GetBE<Len>(data.data());
  if (data.size() - sizeof(Len) < len) {
    return kxerr::Wrapf(ErrSmallBuffer, "can't deserialize '{}' type", type);
  }
  v.assign(reinterpret_cast<const char*>(data.data()) + sizeof(Len), len);
  return {};
}

template <class Len>
kxerr::Error StringValidate(size_t len) {
  if (len > std::numeric_limits<Len>::max()) return ErrStringTooLong;
  return {};
}

template <class Len>
MarshalResult MarshalRaw(const Bytes& v, MutableBytes buf) {
  if (v.size() > std::numeric_limits<Len>::max()) return {0, ErrSliceTooLong};
  size_t need = v.size() + sizeof(Len);
  if (buf.size() < need) return {0, ErrSmallBuffer};
  PutBE(buf.data(), static_cast<Len>(v.size()));
  if (!v.empty()) std::memcpy(buf.data() + sizeof(Len), v.data(), v.size());
  return {need, {}};
}

template <class Len, class LenCodec>
kxerr::Error UnmarshalRaw(Bytes& v, ByteView data) {
  FieldEncoder dec(data);
  LenCodec len;
  dec.UnmarshalField(len);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't read raw data from buffer");
  // The length comes from stored data: check it against what is there before
  // making room for it, so that a corrupt length never allocates its size.
  if (dec.FreeBytes().size() < len.value) return kxerr::Wrap(ErrSmallBuffer, "can't read raw data from buffer");
  ByteView src = dec.FreeBytes().first(len.value);
  v.assign(src.begin(), src.end());  // reuses the capacity that is there
  return {};
}

}  // namespace

MutableBytes FieldEncoder::MutableFreeBytes() const {
  kxerr::Assert(writable_, "field encoder over read-only data used for writing");
  return buf_.subspan(pos_);
}

void FieldEncoder::PutBytes(ByteView data) {
  if (err_) return;
  MutableBytes free = MutableFreeBytes();
  if (free.size() < data.size()) {
    err_ = ErrSmallBuffer;
    return;
  }
  if (!data.empty()) std::memcpy(free.data(), data.data(), data.size());
  pos_ += data.size();
}

Bytes FieldEncoder::GetBytes(size_t n) {
  if (err_) return {};
  if (buf_.size() - pos_ < n) {
    err_ = ErrSmallBuffer;
    return {};
  }
  db::Bytes out(buf_.begin() + pos_, buf_.begin() + pos_ + n);
  pos_ += n;
  return out;
}

void FieldEncoder::GetBytesTo(MutableBytes dst) {
  if (err_) return;
  if (buf_.size() - pos_ < dst.size()) {
    err_ = ErrSmallBuffer;
    return;
  }
  if (!dst.empty()) std::memcpy(dst.data(), buf_.data() + pos_, dst.size());
  pos_ += dst.size();
}

#define ORVANE_DB_INT_IMPL(Name)                                                                 \
  MarshalResult Name::MarshalTo(MutableBytes buf) const { return MarshalInt(value, buf, #Name); } \
  std::string Name::String() const { return HexText(value); }                                   \
  kxerr::Error Name::UnmarshalBinary(ByteView data) { return UnmarshalInt(value, data, #Name); }

ORVANE_DB_INT_IMPL(UInt8)
ORVANE_DB_INT_IMPL(UInt16)
ORVANE_DB_INT_IMPL(UInt32)
ORVANE_DB_INT_IMPL(UInt64)
ORVANE_DB_INT_IMPL(Int32)
ORVANE_DB_INT_IMPL(Int64)
#undef ORVANE_DB_INT_IMPL

#define ORVANE_DB_STRING_IMPL(Name, Len)                                                     \
  MarshalResult Name::MarshalTo(MutableBytes buf) const {                                    \
    return MarshalString<Len>(value, buf, #Name);                                            \
  }                                                                                          \
  size_t Name::Size() const { return StringSize<Len>(value.size()); }                        \
  kxerr::Error Name::Validate() const { return StringValidate<Len>(value.size()); }

ORVANE_DB_STRING_IMPL(String8, uint8_t)
ORVANE_DB_STRING_IMPL(String16, uint16_t)
ORVANE_DB_STRING_IMPL(String32, uint32_t)
#undef ORVANE_DB_STRING_IMPL

kxerr::Error String16::UnmarshalBinary(ByteView data) {
  return UnmarshalString<uint16_t>(value, data, "String16");
}
kxerr::Error String32::UnmarshalBinary(ByteView data) {
  return UnmarshalString<uint32_t>(value, data, "String32");
}

kxerr::Error String8::UnmarshalBinary(ByteView data) {
  if (data.empty()) {
    return kxerr::Wrap(kxerr::Newf("size of {} is less then expected: {}", kxfmt::Q{""}, ErrSmallBuffer),
                       "can't deserialize 'String8' type");
  }
  size_t len = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  if (rest.size() < len) {
    return kxerr::Wrap(kxerr::Newf("size of {} is {}, but have to be {}: {}", kxfmt::Q{rest}, rest.size(),
                                   len, ErrSmallBuffer),
                       "can't deserialize 'String8' type");
  }
  value.assign(rest.substr(0, len));
  return {};
}

MarshalResult Raw16::MarshalTo(MutableBytes buf) const { return MarshalRaw<uint16_t>(value, buf); }
size_t Raw16::Size() const { return value.size() + 2; }
kxerr::Error Raw16::UnmarshalBinary(ByteView data) { return UnmarshalRaw<uint16_t, UInt16>(value, data); }
kxerr::Error Raw16::Validate() const {
  return value.size() > std::numeric_limits<uint16_t>::max() ? ErrSliceTooLong : kxerr::Error();
}

MarshalResult Raw32::MarshalTo(MutableBytes buf) const { return MarshalRaw<uint32_t>(value, buf); }
size_t Raw32::Size() const { return value.size() + 4; }
kxerr::Error Raw32::UnmarshalBinary(ByteView data) { return UnmarshalRaw<uint32_t, UInt32>(value, data); }
kxerr::Error Raw32::Validate() const {
  return value.size() > std::numeric_limits<uint32_t>::max() ? ErrSliceTooLong : kxerr::Error();
}

MarshalResult Encoded::MarshalTo(MutableBytes buf) const {
  if (buf.size() < value.size()) return {0, kxerr::Wrap(ErrSmallBuffer, "can't put pre-encoded data into buffer")};
  if (!value.empty()) std::memcpy(buf.data(), value.data(), value.size());
  return {value.size(), {}};
}

std::string Encoded::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (uint8_t b : value) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

kxerr::Error Encoded::UnmarshalBinary(ByteView data) {
  value.assign(data.begin(), data.end());
  return {};
}

namespace {
// Milliseconds from the Unix epoch back to 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroInstantUnixMilli = -62135596800000;

// Points in time are kept in nanoseconds (about 1678 to 2262); a stored count
// outside that range saturates instead of overflowing.
Time::Point PointFromUnixMilli(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kMax) return Time::Point::max();
  if (ms < -kMax) return Time::Point::min();
  return Time::Point(std::chrono::milliseconds(ms));
}

}  // namespace

Time Time::FromUnixMilli(int64_t ms) { return Time(PointFromUnixMilli(ms)); }

int64_t Time::UnixMilli() const noexcept {
  if (!point_) return kZeroInstantUnixMilli;
  return std::chrono::floor<std::chrono::milliseconds>(point_->time_since_epoch()).count();
}

MarshalResult Time::MarshalTo(MutableBytes buf) const {
  return MarshalInt(point_ ? UnixMilli() : int64_t{0}, buf, "UInt64");
}

std::string Time::String() const { return fmt::format("{}", static_cast<uint64_t>(UnixMilli())); }

kxerr::Error Time::UnmarshalBinary(ByteView data) {
  int64_t ms = 0;
  if (kxerr::Error e = UnmarshalInt(ms, data, "UInt64")) return e;
  if (ms == 0) {
    point_.reset();
  } else {
    point_ = PointFromUnixMilli(ms);
  }
  return {};
}

MarshalResult DurationMs::MarshalTo(MutableBytes buf) const { return MarshalInt(ms_, buf, "DurationMs"); }
kxerr::Error DurationMs::UnmarshalBinary(ByteView data) { return UnmarshalInt(ms_, data, "DurationMs"); }

}  // namespace orvane::db
