// Host script values of the template runtime that are records over a map
// store: the immutable record object and the log module's field object.
// Like every script value they belong to the run that uses them.
#pragma once

#include <cstdint>
#include <string>

#include "qxapi/qxapi/ids.h"

#include "virla/containers.h"
#include "virla/object.h"

namespace orvane::workflow::lang {

// vrlImmutableStruct: an immutable map that scripts can neither index nor
// walk; it prints, compares and copies as the immutable map over its store.
class ImmutableStruct : public virla::MapStoreObject {
 public:
  explicit ImmutableStruct(virla::Ref<virla::ObjectMap> store) noexcept
      : MapStoreObject(std::move(store)) {}

  std::string TypeName() const override { return "immutableStruct"; }
  virla::ObjResult IndexGet(const virla::Obj& index) const override;
  kxerr::Error IndexSet(const virla::Obj& index, const virla::Obj& value) override;
  bool CanIterate() const override { return false; }
  // Equal only to a core map, never to another record.
  bool MayEqual(const virla::Object& x) const override;
  // Copies are plain mutable maps.
  std::pair<virla::Obj, virla::Ref<virla::ObjectMap>> NewCopy() const override;
};

// vrlLogField: a record of the two Strings "name" and "value".
class LogField final : public ImmutableStruct {
 public:
  LogField(std::string name, std::string value);
  std::string TypeName() const override { return "logField"; }
  // The display forms of the two entries.
  std::string FName() const;
  std::string FValue() const;
};

// RecordBuilder builds the strict map of a host record, entry by entry; ids
// become Ints of their 64 bits.
class RecordBuilder {
 public:
  RecordBuilder() : store_(virla::MakeRef<virla::ObjectMap>()) {}
  RecordBuilder& Put(std::string key, virla::Obj v) {
    store_->entries.insert_or_assign(std::move(key), std::move(v));
    return *this;
  }
  RecordBuilder& Int(std::string key, int64_t v);
  RecordBuilder& Id(std::string key, qxapi::ResourceID id) {
    return Int(std::move(key), static_cast<int64_t>(id.Uint64()));
  }
  RecordBuilder& Bool(std::string key, bool v);
  RecordBuilder& Str(std::string key, std::string v);
  RecordBuilder& Bytes(std::string key, std::string v);
  // The strict map; the builder is spent.
  virla::Obj Done();

 private:
  virla::Ref<virla::ObjectMap> store_;
};

// The log field object behind o, or nullptr.
const LogField* AsLogField(const virla::Obj& o) noexcept;

}  // namespace orvane::workflow::lang
