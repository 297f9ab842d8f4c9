// Stored keys of schema-0 tables that hold resource and field records and
// reference counters. They encode exactly as schema 0 wrote them, which is
// also how the current model writes them; no migration needs to rewrite
// them, so the upgrade reads none of them.
//
// Thread safety: plain values.
#pragma once

#include <string>

#include "platform/db/codec.h"
#include "platform/db/table_key.h"
#include "platform/migrations/schema0/ids.h"

namespace orvane::migrations::schema0 {

inline const db::Table TableResourceState{0x0101};
inline const db::Table TableResourceRefCounterByResource{0x0301};
inline const db::Table TableResourceRefCounter{0x0401};
inline const db::Table TableFieldState{0x1101};

class ResourceStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceStateKey() = default;
  explicit ResourceStateKey(schema0::ResourceID id) : id_(id) {}
  schema0::ResourceID ResourceID() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "ResourceStateKey|" + id_.String(); }

 private:
  schema0::ResourceID id_;
};

class FieldStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldStateKey() = default;
  explicit FieldStateKey(FieldID id) : id_(std::move(id)) {}
  const FieldID& FieldId() const { return id_; }
  size_t Size() const override { return 2 + id_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "FieldStateKey|" + id_.String(); }

 private:
  FieldID id_;
};

class ResourceRefCounter final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceRefCounter() = default;
  explicit ResourceRefCounter(ResourceID id) : id_(id) {}
  ResourceID ResourceId() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "ResourceRefCounter|" + id_.String(); }

 private:
  ResourceID id_;
};

// Stored target first, then source.
class ResourceRefCounterByResource final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceRefCounterByResource() = default;
  ResourceRefCounterByResource(ResourceID source, ResourceID target) : Source(source), Target(target) {}
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override {
    return "ResourceRefCounterByResource|" + Source.String() + "->" + Target.String();
  }
  ResourceID Source;
  ResourceID Target;
};

}  // namespace orvane::migrations::schema0
