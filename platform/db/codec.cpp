/*
 * Holds the parts of the value codecs that are off the fast path: error texts, limit checks and
 * readable forms. The decoders call the read-error builders only after a check has failed, so
 * these look at the input again to say what was wrong with it. GetBytes is a cursor operation and,
 * like its inline siblings, does nothing once an error is pending.
 */
#include "platform/db/codec.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "util/kxfmt/kxfmt.h"

namespace orvane::db {
namespace {

// The "%X"-like form of the integers: "0x" and upper-case digits, a minus
// sign in front of the magnitude for negative signed values.
template <class T>
std::string HexText(T v) {
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    // The magnitude is computed in unsigned arithmetic because negating the smallest signed value
    // would overflow: for Int32 it prints as -0x80000000.
    if (v < 0) return fmt::format("-0x{:X}", static_cast<U>(U(0) - static_cast<U>(v)));
    return fmt::format("0x{:X}", static_cast<U>(v));
  } else {
    return fmt::format("0x{:X}", static_cast<uint64_t>(v));
  }
}

template <class Len>
kxerr::Error StringValidate(size_t len) {
  // A length equal to the limit passes: for String8, 255 is accepted and 256 is refused.
  if (len > std::numeric_limits<Len>::max()) return ErrStringTooLong;
  return {};
}

template <class LenCodec>
kxerr::Error RawLengthError(ByteView data) {
  FieldEncoder dec(data);
  LenCodec len;
  // Decoding the prefix again separates the two failures: an error here means the prefix itself is
  // cut short, otherwise the bytes after it are too few.
  dec.UnmarshalField(len);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't read raw data from buffer");
  return kxerr::Wrap(ErrSmallBuffer, "can't read raw data from buffer");
}

}  // namespace

namespace detail {

kxerr::Error SerializeError(const kxerr::Error& cause, std::string_view type) {
  return kxerr::Wrapf(cause, "can't serialize '{}' type", type);
}

kxerr::Error DeserializeError(const kxerr::Error& cause, std::string_view type) {
  return kxerr::Wrapf(cause, "can't deserialize '{}' type", type);
}

kxerr::Error String8ReadError(ByteView data) {
  if (data.empty()) {
    return kxerr::Wrap(kxerr::Newf("size of {} is less then expected: {}", kxfmt::Q{""}, ErrSmallBuffer),
                       "can't deserialize 'String8' type");
  }
  // The first byte is the promised length; the text reports it beside the number of bytes that
  // really follow.
  size_t len = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  return kxerr::Wrap(
      kxerr::Newf("size of {} is {}, but have to be {}: {}", kxfmt::Q{rest}, rest.size(), len, ErrSmallBuffer),
      "can't deserialize 'String8' type");
}

kxerr::Error RawReadError(size_t lenWidth, ByteView data) {
  return lenWidth == 2 ? RawLengthError<UInt16>(data) : RawLengthError<UInt32>(data);
}

kxerr::Error EncodedWriteError() { return kxerr::Wrap(ErrSmallBuffer, "can't put pre-encoded data into buffer"); }

// The reading FieldEncoder casts const away from its data, so this stop is what keeps
// MutableFreeBytes from handing out read-only bytes for writing.
void ReadOnlyWrite() { kxerr::Assert(false, "field encoder over read-only data used for writing"); }

}  // namespace detail

Bytes FieldEncoder::GetBytes(size_t n) {
  if (err_) return {};
  // Comparing against the remainder avoids the sum pos_ + n, which could wrap for a huge n.
  if (buf_.size() - pos_ < n) {
    err_ = ErrSmallBuffer;
    return {};
  }
  db::Bytes out(buf_.begin() + pos_, buf_.begin() + pos_ + n);
  pos_ += n;
  return out;
}

#define ORVANE_DB_INT_IMPL(Name) \
  std::string Name::String() const { return HexText(value); }

ORVANE_DB_INT_IMPL(UInt8)
ORVANE_DB_INT_IMPL(UInt16)
ORVANE_DB_INT_IMPL(UInt32)
ORVANE_DB_INT_IMPL(UInt64)
ORVANE_DB_INT_IMPL(Int32)
ORVANE_DB_INT_IMPL(Int64)
#undef ORVANE_DB_INT_IMPL

#define ORVANE_DB_STRING_IMPL(Name, Len) \
  kxerr::Error Name::Validate() const { return StringValidate<Len>(value.size()); }

ORVANE_DB_STRING_IMPL(String8, uint8_t)
ORVANE_DB_STRING_IMPL(String16, uint16_t)
ORVANE_DB_STRING_IMPL(String32, uint32_t)
#undef ORVANE_DB_STRING_IMPL

kxerr::Error Raw16::Validate() const {
  return value.size() > std::numeric_limits<uint16_t>::max() ? ErrSliceTooLong : kxerr::Error();
}

kxerr::Error Raw32::Validate() const {
  return value.size() > std::numeric_limits<uint32_t>::max() ? ErrSliceTooLong : kxerr::Error();
}

std::string Encoded::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (uint8_t b : value) {
    // The high half goes first, so the byte 0x3F becomes "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// A time before 1970 has a negative count and prints as a huge number: -1 ms gives
// 18446744073709551615.
std::string Time::String() const { return fmt::format("{}", static_cast<uint64_t>(UnixMilli())); }

}  // namespace orvane::db
