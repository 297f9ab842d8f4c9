// Two small record families stored for other subsystems. The field-result
// cache: a cached field result is recorded by the field's topological ID
// (table 0x8101, the expiration time as value) and in the expiration index
// (table 0x8201), whose key begins with the expiration time so that a scan
// visits entries in order of expiry. The resource leases: a lease is named by
// a 16-byte LeaseID and its settings are stored in the resource's metadata.
//
// Thread safety: plain values; every function is pure except SetTimeout,
// which reads the clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"

namespace orvane::model {

class CacheByExpirationTimeKey;

// CacheByTIDKey: table 0x8101, a cached field's TID and the resource the
// entry refers to (26 bytes).
class CacheByTIDKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  CacheByTIDKey() = default;
  CacheByTIDKey(TopologicalID tid, class ResourceID rid) : FieldTID(tid), ResourceID(rid) {}

  size_t Size() const override { return 26; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "CacheByTIDKey|<tid>|<resource>".
  std::string String() const override;

  TopologicalID FieldTID;
  class ResourceID ResourceID;
};

// CacheByTID is the record stored under a CacheByTIDKey: the expiration time.
class CacheByTID {
 public:
  CacheByTID() = default;
  CacheByTID(db::Time expiration, CacheByTIDKey key) : ExpirationTime(expiration), key_(key) {}

  const TopologicalID& FieldTID() const { return key_.FieldTID; }
  class ResourceID ResourceID() const { return key_.ResourceID; }
  const CacheByTIDKey& Key() const { return key_; }
  const db::Time& Value() const { return ExpirationTime; }
  [[nodiscard]] kxerr::Error UnmarshalKey(db::ByteView data) { return key_.UnmarshalBinary(data); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return ExpirationTime.UnmarshalBinary(data); }
  CacheByExpirationTimeKey ToByExpirationTimeKey() const;

  db::Time ExpirationTime;

 private:
  CacheByTIDKey key_;
};

// CacheByExpirationTimeKey: table 0x8201, expiration time, field TID and
// resource (34 bytes), with an Empty value. Byte order of these keys is order
// of expiry.
class CacheByExpirationTimeKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  CacheByExpirationTimeKey() = default;
  CacheByExpirationTimeKey(db::Time ts, TopologicalID tid, class ResourceID rid)
      : ts_(ts), tid_(tid), rid_(rid) {}

  const db::Time& ExpirationTime() const { return ts_; }
  const TopologicalID& FieldTID() const { return tid_; }
  class ResourceID ResourceID() const { return rid_; }
  CacheByTIDKey ToByTIDKey() const { return CacheByTIDKey(tid_, rid_); }

  size_t Size() const override { return 34; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "CacheByExpirationTimeKey|2026-12-16 22:20:02.5 +0000 UTC|<tid>|<resource>",
  // the time in the local zone of the process.
  std::string String() const override;

 private:
  db::Time ts_;
  TopologicalID tid_;
  class ResourceID rid_;
};

// LeaseID names a lease of a resource: exactly 16 bytes.
class LeaseID {
 public:
  using Array = std::array<uint8_t, 16>;

  LeaseID() = default;
  explicit LeaseID(const Array& b) : b_(b) {}

  const Array& Hash() const { return b_; }
  size_t Size() const { return 16; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "LeaseID:" and 32 upper-case hexadecimal digits, or "LeaseID:NotSet".
  std::string MarshalCLI() const;

  friend auto operator<=>(const LeaseID&, const LeaseID&) = default;

 private:
  Array b_{};
};

// NewLeaseID copies exactly 16 bytes; any other length (none too) fails with
// "lease ID must be 16 bytes long".
kx::Result<LeaseID> NewLeaseID(std::span<const uint8_t> bytes);

// The metadata key of a resource's lease record, stored as these bytes
// exactly (no length prefix).
inline constexpr std::string_view kLeaseMetadataKey = "internal/locks/leasedBy";

// LeaseSettings is what the resource's metadata stores of a lease: the ID,
// the deadline in whole milliseconds and the leaser's name.
class LeaseSettings {
 public:
  using Clock = std::chrono::system_clock;

  LeaseSettings() = default;
  explicit LeaseSettings(LeaseID id) : id_(id) {}

  const LeaseID& ID() const { return id_; }
  const db::Time& Deadline() const { return deadline_; }
  const std::string& Name() const { return name_; }

  LeaseSettings& SetName(std::string name);
  // Truncated to whole milliseconds.
  LeaseSettings& SetDeadline(db::Time::Point deadline);
  // Now plus timeout, truncated to whole milliseconds.
  LeaseSettings& SetTimeout(std::chrono::nanoseconds timeout);

  // True when now is after the deadline: a lease is still active at the very
  // instant of its deadline.
  bool IsExpired(db::Time::Point now) const;
  bool IsActive(db::Time::Point now) const { return !IsExpired(now); }

  // 16-byte ID, 8-byte deadline, then the name as a String16.
  size_t Size() const { return 26 + name_.size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

 private:
  LeaseID id_;
  db::Time deadline_;
  std::string name_;
};

}  // namespace orvane::model
