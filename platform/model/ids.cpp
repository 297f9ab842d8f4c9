/*
 * Converts identifiers to text and to map keys, reads resource identifiers back from text, and
 * builds the errors of the codecs that the header keeps inline. Parsing goes from the public
 * function through the layout and letter checks to the hexadecimal reader, and writing runs the
 * other way through the append functions. Bad input is returned as an error, while a broken
 * precondition, such as a number too large or a name that cannot be encoded, raises a fault.
 */
#include "platform/model/ids.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

// Reads an unsigned 64-bit hexadecimal number: digits of either case only, no
// sign, prefix or separators.
kx::Result<uint64_t> ParseHex64(std::string_view s) {
  // Without this check no digits at all, as in "RG:0x", would read as 0.
  if (s.empty()) return kx::Err(kxerr::Newf("parsing {}: invalid syntax", kxfmt::Q{s}));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return kx::Err(kxerr::Newf("parsing {}: invalid syntax", kxfmt::Q{s}));
    }
    // Tested before the shift, which would push the top four bits out: "1" and sixteen zeros is
    // caught at its last digit, while leading zeros may be of any number. The flag is only
    // reported after the loop, so a bad digit later in the text wins over the overflow.
    if (v >> 60) overflow = true;
    v = (v << 4) | d;
  }
  if (overflow) return kx::Err(kxerr::Newf("parsing {}: value out of range", kxfmt::Q{s}));
  return v;
}

// For "RG:0x1F" the digits give 31 and R adds bit 63, making 0x800000000000001F. The digits are
// read before the letters, so their error comes first when both are wrong. "NotSet" is refused, as
// its bytes 3 and 4 are "Se".
kx::Result<ResourceID> ParseResourceIDText(std::string_view text) {
  if (text.size() < 5 || text.substr(3, 2) != "0x") {
    return kx::Err(kxerr::New("resource ID string has wrong format. XX:0xNN is expected"));
  }
  auto number = ParseHex64(text.substr(5));
  if (!number) return kx::Err(number.error());
  uint64_t v = *number;
  switch (text[0]) {
    case 'N':
      break;
    case 'R':
      v |= ResourceIDRootMask;
      break;
    default:
      return kx::Err(kxerr::Newf("unknown root status in resource ID: '[RN]X:0xNN' does not match {}",
                                 kxfmt::Q{text}));
  }
  switch (text[1]) {
    case 'G':
      break;
    case 'L':
      v |= ResourceIDLocalMask;
      break;
    default:
      return kx::Err(kxerr::Newf("unknown local status in resource ID: 'X[GL]:0xNN' does not match {}",
                                 kxfmt::Q{text}));
  }
  return ResourceID(v);
}

}  // namespace

ResourceID NewResourceId(bool root, uint64_t number) {
  // A larger number would spill into bits 62 and 63 and be taken for the local and root flags.
  if (number > ResourceIDNumberMask) {
    kxerr::Raise(kxerr::Newf("id {} should be less than {}", number, ResourceIDNumberMask));
  }
  return ResourceID(root ? number | ResourceIDRootMask : number);
}

void AppendHexText(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Room for "0x" and the sixteen digits of a full 64-bit value. Digits come out lowest first, so
  // the buffer is filled from its end: 31 stores F, then 1.
  char buf[18];
  size_t at = sizeof buf;
  // The body runs at least once, so zero is written as "0x0".
  do {
    buf[--at] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  buf[--at] = 'x';
  buf[--at] = '0';
  out.append(buf + at, sizeof buf - at);
}

void ResourceID::AppendText(std::string& out) const {
  // The whole value is tested, flags included, so a root with number 0 still prints as RG:0x0.
  if (v_ == 0) {
    out.append("NotSet");
    return;
  }
  const char head[3] = {IsRoot() ? 'R' : 'N', IsLocal() ? 'L' : 'G', ':'};
  out.append(head, sizeof head);
  AppendHexText(out, ID());
}

std::string ResourceID::String() const {
  std::string out;
  AppendText(out);
  return out;
}

// The bytes are big-endian, so keys sort in the same order as the identifiers themselves.
ImmutableKey ResourceID::AsImmutableKey() const {
  std::string bytes(8, '\0');
  // Eight bytes into an eight-byte buffer cannot fail.
  (void)MarshalTo(db::MutableBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  return ImmutableKey(std::move(bytes));
}

kx::Result<ResourceID> ParseResourceID(std::string_view text) {
  auto id = ParseResourceIDText(text);
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "failed to parse resource ID from string representation"));
  return id;
}

// This limit must stay the same as the one MarshalTo tests: it wraps what Validate returns, and
// that would be no error if Validate accepted the name.
kxerr::Error FieldID::Validate() const {
  if (name_.size() > kMaxNameLen) {
    return kxerr::Newf("wrong Field ID: field name must be shorter than '{}' bytes", kMaxNameLen);
  }
  return {};
}

kxerr::Error FieldID::SerializeError(const kxerr::Error& cause) {
  return kxerr::Wrap(cause, "can't serialize 'FieldID' type");
}

kxerr::Error FieldID::DeserializeError(const kxerr::Error& cause) {
  return kxerr::Wrap(cause, "can't deserialize 'FieldID' type");
}

int FieldID::Compare(const FieldID& other) const {
  // The flags take part in the comparison, so root resources sort after all others.
  if (rid_ != other.rid_) return rid_ < other.rid_ ? -1 : 1;
  int c = name_.compare(other.name_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The result alone does not show a failure, so callers have to check dec before relying on it.
FieldID UnmarshalFieldID(db::FieldEncoder& dec) {
  FieldID f;
  dec.UnmarshalField(f);
  return f;
}

std::string FieldID::String() const { return rid_.String() + "/" + name_; }

ImmutableKey FieldID::AsImmutableKey() const {
  std::string bytes(Size(), '\0');
  // For an overlong name Size() gives just 8, but MarshalTo refuses the name before it writes, and
  // the fault follows.
  db::MarshalResult r = MarshalTo(db::MutableBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  if (r.err) kxerr::Raise(r.err);
  return ImmutableKey(std::move(bytes));
}

kxerr::Error ResourceType::Validate() const {
  if (name_.size() > kMaxTextLen) {
    return kxerr::Wrapf(db::ErrStringTooLong, "resource type name can't be longer than '{}'", kMaxTextLen);
  }
  if (version_.size() > kMaxTextLen) {
    return kxerr::Wrapf(db::ErrStringTooLong, "resource type version can't be longer than '{}'",
                        kMaxTextLen);
  }
  return {};
}

kxerr::Error ResourceType::SerializeError(const kxerr::Error& cause) {
  return kxerr::Wrap(cause, "can't serialize 'ResourceType' type");
}

kxerr::Error ResourceType::DeserializeError(const kxerr::Error& cause) {
  return kxerr::Wrap(cause, "can't deserialize 'ResourceType' type");
}

size_t ResourceType::CopyTo(db::MutableBytes buffer) const {
  db::MarshalResult r = MarshalTo(buffer);
  if (r.err) kxerr::Raise(r.err);
  return r.n;
}

std::string Reference::String() const {
  // With both set the field comes first, as in "NG:0x1/name|RG:0x2".
  if (IsFieldRef() && IsResourceRef()) return field_.String() + "|" + resource_.String();
  if (IsFieldRef()) return field_.String();
  if (IsResourceRef()) return resource_.String();
  return "";
}

db::MarshalResult SubscriptionID::MarshalTo(db::MutableBytes buffer) const {
  return db::UInt64(v_).MarshalTo(buffer);
}

kxerr::Error SubscriptionID::UnmarshalBinary(db::ByteView data) {
  db::UInt64 u;
  // The value is assigned only after a successful decode, so a failure leaves the old one in
  // place.
  if (kxerr::Error err = u.UnmarshalBinary(data)) return err;
  v_ = u.value;
  return {};
}

}  // namespace orvane::model
