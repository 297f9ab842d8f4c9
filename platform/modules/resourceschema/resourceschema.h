// The resource schemas of the server: for each resource type, the fields that
// every resource of that type gets at birth. The engine consults the
// process-wide Registry whenever it creates a resource; modules declare their
// built-in schemas into it at start.
//
// Thread safety: a Registry may be used from any number of threads; readers
// share its lock, each writer holds it alone for one call.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/db/storage.h"
#include "platform/model/api_features.h"
#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::resourceschema {

class Store;

class Registry {
 public:
  // logger is the parent; the registry names its own child "resourceSchema".
  explicit Registry(const kxlog::Logger& logger);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets the schema of rType (name and version compared exactly), replacing
  // the one there.
  void AddSchema(const model::ResourceType& rType, std::vector<model::FieldSchema> fields);
  // The fields of rType's schema, or nullopt when the type has none.
  std::optional<std::vector<model::FieldSchema>> GetSchema(const model::ResourceType& rType) const;
  // The number of resource types with a schema.
  size_t Len() const;
  void Stop() {}

  // Stored schemas (store.cpp). Loads every record of the schema table under
  // the write lock; when several controller types stored a schema for one
  // resource type, the key that sorts last wins.
  [[nodiscard]] kxerr::Error LoadStateFromDB(db::LLTx& tx);
  // Each entry sets the schema of its key's resource type, whichever
  // controller set it before; one lock for the whole list.
  void AddSchemas(const std::vector<std::pair<model::ResourceSchemaKey, model::ResourceSchema>>& schemas);
  void RemoveSchema(const model::ResourceType& rType);
  // Each key removes its resource type's entry, whichever controller the
  // registry's schema came from.
  void RemoveSchemas(const std::vector<model::ResourceSchemaKey>& keys);
  // A fresh list, in type order.
  std::vector<model::ResourceType> ListTypes() const;
  // A new per-transaction store, registered as a hook of tx.
  // REQUIRES: the registry outlives tx.
  std::shared_ptr<class Store> Store(db::LLTx& tx);

  // Creates the fields of rType's schema on the new resource rid, in schema
  // order, then locks its inputs and outputs (also for a schema without
  // fields). A type without a schema changes nothing. The lock is held only
  // for the lookup, so a creation racing a schema change sees one of the two.
  // Tx needs CreateField(FieldID, FieldType), LockInputs(ResourceID) and
  // LockOutputs(ResourceID), each returning a kxerr::Error.
  template <class Tx>
  [[nodiscard]] kxerr::Error FillResourceBySchemaIfExists(Tx& tx, model::ResourceID rid,
                                                          const model::ResourceType& rType) const {
    auto fields = GetSchema(rType);
    if (!fields) return {};
    for (const auto& f : *fields) {
      auto fid = rid.Field(f.Name());
      if (auto err = tx.CreateField(fid, f.Type())) {
        return kxerr::Wrapf(err, "cannot create field {}", kxfmt::Q{fid.String()});
      }
    }
    if (auto err = tx.LockInputs(rid)) return kxerr::Wrapf(err, "cannot lock inputs of resource {}", kxfmt::Q{rid.String()});
    if (auto err = tx.LockOutputs(rid)) {
      return kxerr::Wrapf(err, "cannot lock outputs of resource {}", kxfmt::Q{rid.String()});
    }
    return {};
  }

 private:
  kxlog::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<model::ResourceType, std::vector<model::FieldSchema>> type_to_schema_;  // guarded by mu_
};

}  // namespace orvane::modules::resourceschema
