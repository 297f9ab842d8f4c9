// The four listener tables: who waits for whom in the resource graph. Each
// listener is a key with an empty value, the target first, so that one prefix
// scan finds every listener of a target when it changes.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <string>
#include <utility>

#include "platform/db/codec.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/tables.h"

namespace orvane::model {

// A field whose active reference is another field listens to it (0x1201).
class FieldListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldListener() = default;
  FieldListener(FieldID listener, FieldID target)
      : listener_(std::move(listener)), target_(std::move(target)) {}
  const FieldID& ListenerField() const { return listener_; }
  const FieldID& TargetField() const { return target_; }

  // Table and target, the prefix of every listener of the target.
  // REQUIRES: a set target (a fault otherwise).
  db::Bytes Prefix() const;
  size_t Size() const override { return 2 + target_.Size() + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  FieldID target_;
};

// An output field being recovered listens to its own canonical ID (0x1301).
class FieldCIDListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldCIDListener() = default;
  FieldCIDListener(FieldID listener, CanonicalID target)
      : listener_(std::move(listener)), target_(target) {}
  const FieldID& ListenerField() const { return listener_; }
  const CanonicalID& TargetCID() const { return target_; }

  // REQUIRES: a set CID (a fault otherwise).
  db::Bytes Prefix() const;
  size_t Size() const override { return 18 + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  CanonicalID target_;
};

// A field whose active reference is a resource listens to it (0x0201).
class ResourceListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceListener() = default;
  ResourceListener(FieldID listener, ResourceID target)
      : listener_(std::move(listener)), target_(target) {}
  const FieldID& ListenerField() const { return listener_; }
  ResourceID TargetResource() const { return target_; }

  // REQUIRES: a set target (a fault otherwise).
  db::Bytes Prefix() const;
  size_t Size() const override { return 10 + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  ResourceID target_;
};

// A duplicate listens to its original (0x0601).
class OriginalListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  OriginalListener() = default;
  OriginalListener(ResourceID listener, ResourceID target) : listener_(listener), target_(target) {}
  ResourceID ListenerResource() const { return listener_; }
  ResourceID TargetResource() const { return target_; }

  // REQUIRES: a set target (a fault otherwise).
  db::Bytes Prefix() const;
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  ResourceID listener_;
  ResourceID target_;
};

// The prefixes of the listeners of a target, each from the record with an
// empty listener.
inline db::Bytes FieldListenersPrefix(const FieldID& target) {
  return FieldListener({}, target).Prefix();
}
inline db::Bytes CIDListenersPrefix(const CanonicalID& target) {
  return FieldCIDListener({}, target).Prefix();
}
inline db::Bytes ResourceListenersPrefix(ResourceID target) {
  return ResourceListener({}, target).Prefix();
}
inline db::Bytes OriginalListenersPrefix(ResourceID target) {
  return OriginalListener({}, target).Prefix();
}

}  // namespace orvane::model
