/*
 * Connects three places that hold schemas: the staging containers of a Store, the schema table and
 * the Registry's map. Changes are staged first, Flush writes them to the table during the commit,
 * and OnCommit repeats them on the map; LoadStateFromDB rebuilds the map from the table. The table
 * has one record per controller type and resource type, but the map has one entry per resource
 * type, so controllers that declare the same type share that entry.
 */
#include "platform/modules/resourceschema/store.h"

#include <mutex>
#include <string>
#include <vector>

#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::resourceschema {

using model::ControllerType;
using model::ResourceSchema;
using model::ResourceSchemaKey;
using model::ResourceType;

namespace {

// Every walk closes its cursor on every way out.
struct IteratorCloser {
  db::PrefixIterator& it;
  ~IteratorCloser() { it.Close(); }
};

}  // namespace

// Merges into the map: entries for types without a stored record stay, and a stored record
// replaces an entry of the same type. An error midway leaves the records read so far in place.
kxerr::Error Registry::LoadStateFromDB(db::LLTx& tx) {
  std::unique_lock lk(mu_);
  auto it = tx.PrefixIterator(model::TableResourceSchema);
  // Declared after the iterator and therefore destroyed before it, so Close() runs while the
  // iterator still exists.
  IteratorCloser closeIt{*it};
  for (; it->Valid(); it->Next()) {
    ResourceSchemaKey key;
    if (auto err = it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); })) {
      return kxerr::Wrap(err, "cannot get resource schema key");
    }
    ResourceSchema schema;
    if (auto err = it->Value([&](db::ByteView v) { return schema.UnmarshalBinary(v); })) {
      return kxerr::Wrap(err, "cannot get resource schema");
    }
    // Key order decides between controller types that declare one resource
    // type: the last one read wins.
    type_to_schema_[key.ResourceType()] = schema.FieldSchemas();
  }
  // Valid() turning false only ends the loop; Err() decides whether the load counts as complete.
  return it->Err();
}

void Registry::AddSchemas(const std::vector<std::pair<ResourceSchemaKey, ResourceSchema>>& schemas) {
  std::unique_lock lk(mu_);
  for (const auto& [key, schema] : schemas)
    type_to_schema_[key.ResourceType()] = schema.FieldSchemas();
}

void Registry::RemoveSchema(const ResourceType& rType) {
  std::unique_lock lk(mu_);
  type_to_schema_.erase(rType);
}

void Registry::RemoveSchemas(const std::vector<ResourceSchemaKey>& keys) {
  std::unique_lock lk(mu_);
  for (const auto& key : keys) type_to_schema_.erase(key.ResourceType());
}

std::vector<ResourceType> Registry::ListTypes() const {
  std::shared_lock lk(mu_);
  std::vector<ResourceType> out;
  out.reserve(type_to_schema_.size());
  for (const auto& [t, _] : type_to_schema_) out.push_back(t);
  return out;
}

std::shared_ptr<Store> Registry::Store(db::LLTx& tx) {
  // The keyword class is needed here: inside Registry the plain name Store means this method,
  // which hides the type.
  auto s = std::make_shared<class Store>(*this, tx);
  // The transaction gets the same object as the caller, so whatever the caller stages later is
  // what Flush() writes at commit.
  tx.AddHook(s);
  return s;
}

kx::Result<bool> Store::IsResourceSchemaExists(const ControllerType& ct, const ResourceType& rt) {
  if (auto c = schemas_to_create_.find(ct); c != schemas_to_create_.end() && c->second.contains(rt))
    return true;
  // A staged deletion has to be checked before storage, where the record still exists until
  // Flush() runs.
  if (schemas_to_delete_.contains(Key(ct, rt))) return false;
  ResourceSchemaKey key(ct, rt);
  auto found = ll_tx_->KeyExists(key);
  if (!found) return kx::Err(kxerr::Wrapf(found.error(), "cannot check if schema {} exists", kxfmt::Q{key.String()}));
  return *found;
}

kxerr::Error Store::CreateResourceSchema(const ControllerType& ct, const ResourceType& rt, ResourceSchema schema) {
  schemas_to_create_[ct].insert_or_assign(rt, std::move(schema));
  // With the matching erase in RemoveResourceSchema, this keeps a (ct, rt) pair from being staged
  // as both created and deleted; the last call wins.
  schemas_to_delete_.erase(Key(ct, rt));
  return {};
}

kxerr::Error Store::RemoveResourceSchema(const ControllerType& ct, const ResourceType& rt) {
  // May leave an empty inner map under ct. Empty() is then false, but the loops over creations
  // simply find nothing there.
  if (auto c = schemas_to_create_.find(ct); c != schemas_to_create_.end()) c->second.erase(rt);
  // Staged even if nothing is stored under the key, so no read is needed here.
  schemas_to_delete_.insert(Key(ct, rt));
  return {};
}

kxerr::Error Store::RemoveSchemasByControllerType(const ControllerType& ct) {
  // Staged creations are not in the table yet, so the walk below would not find them.
  schemas_to_create_.erase(ct);
  auto it = ll_tx_->PrefixIterator(model::ResourceSchemaKeyPrefix(ct));
  IteratorCloser closeIt{*it};
  for (; it->Valid(); it->Next()) {
    ResourceSchemaKey key;
    if (auto err = it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); })) {
      return kxerr::Wrap(err, "cannot unmarshal resource schema key");
    }
    schemas_to_delete_.insert(Key(key.ControllerType(), key.ResourceType()));
  }
  return it->Err();
}

kxerr::Error Store::Flush() {
  if (Empty()) return {};
  // No pair is in both containers, so these deletes cannot hit a key that the second loop writes.
  for (const auto& [ct, rt] : schemas_to_delete_) {
    ResourceSchemaKey key(ct, rt);
    if (auto err = ll_tx_->Delete(key)) {
      return kxerr::Wrapf(err, "cannot delete resource schema with key {}", kxfmt::Q{key.String()});
    }
  }
  for (const auto& [ct, types] : schemas_to_create_) {
    for (const auto& [rt, schema] : types) {
      ResourceSchemaKey key(ct, rt);
      if (auto err = ll_tx_->SetValue(key, schema)) {
        return kxerr::Wrapf(err, "cannot create resource schema with key {}", kxfmt::Q{key.String()});
      }
    }
  }
  return {};
}

void Store::OnCommit() {
  if (Empty()) return;
  // Deletions before creations, so that a type deleted with its controller
  // and declared again in the same transaction keeps the new schema.
  std::vector<ResourceSchemaKey> deleted;
  deleted.reserve(schemas_to_delete_.size());
  for (const auto& [ct, rt] : schemas_to_delete_) deleted.emplace_back(ct, rt);
  // Matters when two controllers share a type: if one drops blob:1 and another declares it in the
  // same transaction, erasing first and setting second leaves the new schema. The reverse order
  // would leave no entry, because RemoveSchemas looks at the type alone.
  registry_->RemoveSchemas(deleted);
  std::vector<std::pair<ResourceSchemaKey, ResourceSchema>> created;
  for (const auto& [ct, types] : schemas_to_create_) {
    for (const auto& [rt, schema] : types) created.emplace_back(ResourceSchemaKey(ct, rt), schema);
  }
  registry_->AddSchemas(created);
}

void Store::UpdateCommitReport(model::logfield::Section& report) const {
  bool anyCreated = false;
  // Looks into the inner maps, since a creation staged and then removed leaves an empty one
  // behind.
  for (const auto& [_, types] : schemas_to_create_) anyCreated = anyCreated || !types.empty();
  // Most commits change no schema: they build nothing.
  if (!anyCreated && schemas_to_delete_.empty()) return;
  auto section = std::make_shared<model::logfield::Section>();
  if (anyCreated) {
    auto created = section->NewSection("created");
    for (const auto& [ct, types] : schemas_to_create_) {
      for (const auto& [rt, schema] : types) {
        auto entry = created->NewSection(rt.String());
        entry->AddString("resourceType", rt.String());
        entry->AddString("controllerType", ct.String());
        for (const auto& f : schema.FieldSchemas()) {
          auto field = entry->NewSection(f.Name());
          field->AddString("type", f.Type().String());
          field->AddString("name", f.Name());
        }
      }
    }
  }
  if (!schemas_to_delete_.empty()) {
    std::vector<std::string> deleted;
    // Lists the resource type alone, so two controllers deleting the same type give the same
    // string twice.
    for (const auto& [_, rt] : schemas_to_delete_) deleted.push_back(rt.String());
    section->AddField(kxlog::Strings("deleted", std::move(deleted)));
  }
  if (section->Len() > 0) report.AddObject("ResourceSchemaChanges", section);
}

}  // namespace orvane::modules::resourceschema
