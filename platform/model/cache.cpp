/*
 * Encodes and decodes the keys of the two cache tables, lease IDs and lease settings, and builds
 * their texts. The key classes hand their fields to shared table-key helpers, so the argument
 * order is the stored order and must be the same in the writing and the reading method. Decoders
 * of several fields read into locals and assign the members after success, which leaves the object
 * unchanged on an error. The expiration key is derived from a cache record, which keeps the two
 * tables in step.
 */
#include "platform/model/cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/model/key_codec.h"
#include "platform/model/tables.h"

namespace orvane::model {
namespace {

// The time as log readers have always seen it in these keys: local date and
// time, the fraction of the second without trailing zeros, the zone offset
// and the zone's abbreviation. The unset time is the zero instant in UTC.
std::string TimeText(const db::Time& t) {
  // Answered before any conversion, so this text does not depend on the zone of the process.
  if (t.IsUnset()) return "0001-01-01 00:00:00 +0000 UTC";
  int64_t ns = t.point().time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns the
  // parts are 0 s and -1 ns; they become -1 s and 999999999 ns, which is the same instant with a
  // printable fraction.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits must come before trimming: 5000000 ns gives "005000000" and then
    // ".005", where the bare number would read as ".5". A non-zero fraction guarantees a digit at
    // which the trimming stops.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes are both positive: -12600 s prints as
  // -0330.
  off = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

}  // namespace

db::MarshalResult CacheByTIDKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'CacheByTIDKey' type", TableCacheByTId, FieldTID,
                                 ResourceID);
}

kxerr::Error CacheByTIDKey::UnmarshalBinary(db::ByteView data) {
  TopologicalID tid;
  // The word class is needed because the member ResourceID hides the type of that name inside this
  // class.
  class ResourceID rid;
  if (kxerr::Error err =
          detail::UnmarshalTableKey(data, "can't deserialize 'CacheByTIDKey' type", TableCacheByTId, tid, rid)) {
    return err;
  }
  FieldTID = tid;
  ResourceID = rid;
  return {};
}

std::string CacheByTIDKey::String() const {
  return "CacheByTIDKey|" + FieldTID.String() + "|" + ResourceID.String();
}

// Built from the current ExpirationTime, so changing that field also changes the index key
// returned here. To find the index entry of the old time, take its key before the change.
CacheByExpirationTimeKey CacheByTID::ToByExpirationTimeKey() const {
  return CacheByExpirationTimeKey(ExpirationTime, key_.FieldTID, key_.ResourceID);
}

db::MarshalResult CacheByExpirationTimeKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'CacheByExpirationTimeKey' type",
                                 TableCacheByTimestamp, ts_, tid_, rid_);
}

kxerr::Error CacheByExpirationTimeKey::UnmarshalBinary(db::ByteView data) {
  db::Time ts;
  TopologicalID tid;
  class ResourceID rid;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'CacheByExpirationTimeKey' type",
                                                   TableCacheByTimestamp, ts, tid, rid)) {
    return err;
  }
  ts_ = ts;
  tid_ = tid;
  rid_ = rid;
  return {};
}

std::string CacheByExpirationTimeKey::String() const {
  return "CacheByExpirationTimeKey|" + TimeText(ts_) + "|" + tid_.String() + "|" + rid_.String();
}

db::MarshalResult LeaseID::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < b_.size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'LeaseID' type")};
  std::memcpy(buf.data(), b_.data(), b_.size());
  return {b_.size(), {}};
}

kxerr::Error LeaseID::UnmarshalBinary(db::ByteView data) {
  // Longer input is accepted and its first 16 bytes are used, unlike in NewLeaseID, which insists
  // on the exact length.
  if (data.size() < b_.size()) return kxerr::Wrap(db::ErrSmallBuffer, "can't deserialize 'LeaseID' type");
  std::memcpy(b_.data(), data.data(), b_.size());
  return {};
}

std::string LeaseID::MarshalCLI() const {
  // Sixteen zero bytes print like a default LeaseID, even when they were passed in through
  // NewLeaseID.
  if (std::all_of(b_.begin(), b_.end(), [](uint8_t b) { return b == 0; })) return "LeaseID:NotSet";
  std::string out = "LeaseID:";
  for (uint8_t b : b_) out += fmt::format("{:02X}", b);
  return out;
}

kx::Result<LeaseID> NewLeaseID(std::span<const uint8_t> bytes) {
  LeaseID::Array b;
  if (bytes.size() != b.size()) return kx::Err(kxerr::New("lease ID must be 16 bytes long"));
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return LeaseID(b);
}

LeaseSettings& LeaseSettings::SetName(std::string name) {
  name_ = std::move(name);
  return *this;
}

LeaseSettings& LeaseSettings::SetDeadline(db::Time::Point deadline) {
  // Floor goes to the earlier millisecond on both sides of 1970, while a cast would move -0.5 ms
  // up to 0. Cutting here makes the deadline in memory equal to the one read back from storage.
  deadline_ = db::Time(std::chrono::floor<std::chrono::milliseconds>(deadline));
  return *this;
}

LeaseSettings& LeaseSettings::SetTimeout(std::chrono::nanoseconds timeout) {
  // The system clock's tick may differ from nanoseconds, hence the cast before adding. Going
  // through SetDeadline applies the same cut, so the lease can end up to a millisecond early.
  return SetDeadline(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()) + timeout);
}

// The comparison uses the cut deadline: one set to 1999.999 ms is held as 1999 ms, so the lease
// has already expired at 1999.5 ms.
bool LeaseSettings::IsExpired(db::Time::Point now) const {
  // The unset deadline is the zero instant, which every real time is after.
  return deadline_.IsUnset() || now > deadline_.point();
}

db::MarshalResult LeaseSettings::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view kContext = "can't serialize 'LeaseSettings' type";
  db::String16 name(name_);
  // The name is checked before the space, so an overlong name is reported as such even when the
  // buffer is also too small. Both checks come before the first write, which keeps a refused
  // buffer unchanged.
  if (kxerr::Error err = name.Validate()) return {0, kxerr::Wrap(err, kContext)};
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, kContext)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(id_);
  enc.MarshalField(deadline_);
  enc.MarshalField(name);
  return {enc.Size(), kxerr::Wrap(enc.Error(), kContext)};
}

kxerr::Error LeaseSettings::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  LeaseID id;
  db::Time deadline;
  db::String16 name;
  // Errors are not looked at between the fields; the decoder holds them for the single check after
  // the last one.
  dec.UnmarshalField(id);
  dec.UnmarshalField(deadline);
  dec.UnmarshalField(name);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'LeaseSettings' type");
  id_ = id;
  deadline_ = deadline;
  name_ = std::move(name.value);
  return {};
}

}  // namespace orvane::model
