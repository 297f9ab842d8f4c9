/*
 * Turns plain names into String32 keys and passes each call on to one kvstore store, which reads
 * and writes in the transaction given to New. Results and errors come back unchanged, so the rules
 * for absent, duplicate and flag entries are that store's.
 */
#include "platform/modules/instancemeta/instancemeta.h"

namespace orvane::modules::instancemeta {

kx::Result<KVStore> New(db::LLTx& llTx) {
  kx::Result<std::shared_ptr<kvstore::KVStore>> kv = kvstore::New(llTx, db::Empty());
  if (!kv) return kx::Err(kv.error());
  return KVStore(std::move(*kv));
}

// The table is kept only for table(): Store hands the transaction alone to New, so the number
// never enters a stored key.
Fabric NewFabric() { return Fabric(TableInstanceMetadata); }

kxerr::Error KVStore::SetValue(std::string_view name, const db::DatabaseMarshaler& value) {
  return kv_->SetValue(db::String32(name), value);
}
kxerr::Error KVStore::SetNewValue(std::string_view name, const db::DatabaseMarshaler& value) {
  return kv_->SetNewValue(db::String32(name), value);
}
kx::Result<bool> KVStore::KeyExists(std::string_view name) { return kv_->KeyExists(db::String32(name)); }
kxerr::Error KVStore::GetValue(std::string_view name, const db::ValueFunc& fn) {
  return kv_->GetValue(db::String32(name), fn);
}
kx::Result<bool> KVStore::GetValueIfExists(std::string_view name, const db::ValueFunc& fn) {
  return kv_->GetValueIfExists(db::String32(name), fn);
}
kxerr::Error KVStore::Delete(std::string_view name) { return kv_->Delete(db::String32(name)); }
kxerr::Error KVStore::SetFlag(std::string_view name, bool flag) { return kv_->SetFlag(db::String32(name), flag); }
kxerr::Error KVStore::SetNewFlag(std::string_view name, bool flag) {
  return kv_->SetNewFlag(db::String32(name), flag);
}
kx::Result<bool> KVStore::GetFlag(std::string_view name) { return kv_->GetFlag(db::String32(name)); }
kx::Result<bool> KVStore::GetFlagOptional(std::string_view name) {
  return kv_->GetFlagOptional(db::String32(name));
}
// "migr" becomes 00 00 00 04 and four letters, which cannot match "migrated" stored under 00 00 00
// 08; only the entry of exactly the given name is found.
std::unique_ptr<db::PrefixIterator> KVStore::PrefixIterator(std::string_view prefix) {
  return kv_->PrefixIterator(db::String32(prefix));
}

}  // namespace orvane::modules::instancemeta
