/*
 * Gives host records their script behaviour: ImmutableStruct refuses reads and writes by index,
 * LogField puts two strings in such a record for host code to read back, and RecordBuilder
 * collects entries in a store that Done turns into a strict map.
 */
#include "controllers/workflow/lang/record.h"

#include "controllers/workflow/lang/strict_map.h"
#include "virla/errors.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;

bool ImmutableStruct::MayEqual(const virla::Object& x) const {
  return x.kind() == virla::Kind::kMap || x.kind() == virla::Kind::kImmutableMap;
}

// Returns an empty map together with its store, through which the entries can be filled in. The
// store is fetched first because m is moved from in the return.
std::pair<Obj, virla::Ref<virla::ObjectMap>> ImmutableStruct::NewCopy() const {
  auto m = virla::MakeRef<virla::Map>();
  auto store = m->Store();
  return {std::move(m), std::move(store)};
}

// Refuses every key, even one that exists; host code reads the store instead, as FName does.
virla::ObjResult ImmutableStruct::IndexGet(const Obj&) const {
  return tl::unexpected(virla::ErrNotIndexable);
}

kxerr::Error ImmutableStruct::IndexSet(const Obj&, const Obj&) {
  return virla::ErrNotIndexAssignable;
}

LogField::LogField(std::string name, std::string value)
    : ImmutableStruct(virla::MakeRef<virla::ObjectMap>(
          virla::ObjectMap::Entries{{"name", virla::NewString(std::move(name))},
                                    {"value", virla::NewString(std::move(value))}})) {}

// at() would throw on a missing key, but the constructor puts in both entries.
std::string LogField::FName() const { return Store()->entries.at("name")->String(); }
std::string LogField::FValue() const { return Store()->entries.at("value")->String(); }

// Gives nullptr for an empty o as well as for an object of another type.
const LogField* AsLogField(const Obj& o) noexcept { return dynamic_cast<const LogField*>(o.get()); }

RecordBuilder& RecordBuilder::Int(std::string key, int64_t v) {
  return Put(std::move(key), virla::NewInt(v));
}
RecordBuilder& RecordBuilder::Bool(std::string key, bool v) {
  return Put(std::move(key), virla::BoolValue(v));
}
RecordBuilder& RecordBuilder::Str(std::string key, std::string v) {
  return Put(std::move(key), virla::NewString(std::move(v)));
}
RecordBuilder& RecordBuilder::Bytes(std::string key, std::string v) {
  return Put(std::move(key), virla::NewBytes(std::move(v)));
}

virla::Obj RecordBuilder::Done() {
  // The entries were put without the budget's count: charge them at once.
  int64_t n = 0;
  // Counts by key alone. A key put twice is charged once, since Put replaced the earlier entry.
  for (const auto& [k, v] : store_->entries) n += virla::ObjectMap::EntryBytes(k);
  // Must come before the return, which moves store_ away.
  store_->Held(n);
  return newStrictMap(std::move(store_));
}

}  // namespace orvane::workflow::lang
