// The stored side of resource schemas: a Store stages, for one engine
// transaction, the creation and deletion of schemas declared per controller
// type and resource type (table 0x7601), writes them inside the storage
// commit and brings the process-wide Registry up to date once the commit
// succeeded. Between the write and the update other transactions see the
// registry as it was.
//
// Thread safety: a Store belongs to its transaction's thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/db/storage.h"
#include "platform/model/api_features.h"
#include "platform/model/logfield/logfield.h"
#include "platform/modules/resourceschema/resourceschema.h"

namespace orvane::modules::resourceschema {

class Store final : public db::TxHook {
 public:
  // REQUIRES: registry and llTx outlive the store's use.
  Store(Registry& registry, db::LLTx& llTx) : registry_(&registry), ll_tx_(&llTx) {}

  // Staged creations first, then staged deletions, then storage. Schemas of
  // other controller types and built-in ones do not count.
  kx::Result<bool> IsResourceSchemaExists(const model::ControllerType& ct, const model::ResourceType& rt);
  // Replaces an earlier staging of (ct, rt) and cancels its staged deletion.
  [[nodiscard]] kxerr::Error CreateResourceSchema(const model::ControllerType& ct, const model::ResourceType& rt,
                                                  model::ResourceSchema schema);
  [[nodiscard]] kxerr::Error RemoveResourceSchema(const model::ControllerType& ct, const model::ResourceType& rt);
  // Drops ct's staged creations and stages the deletion of every stored
  // schema of ct.
  [[nodiscard]] kxerr::Error RemoveSchemasByControllerType(const model::ControllerType& ct);

  [[nodiscard]] kxerr::Error Flush() override;
  void OnCommit() override;
  void OnDiscard() override {}

  // Adds "ResourceSchemaChanges" to report when something is staged.
  void UpdateCommitReport(model::logfield::Section& report) const;

 private:
  using Key = std::pair<model::ControllerType, model::ResourceType>;

  bool Empty() const { return schemas_to_create_.empty() && schemas_to_delete_.empty(); }

  Registry* registry_;
  db::LLTx* ll_tx_;
  std::map<model::ControllerType, std::map<model::ResourceType, model::ResourceSchema>>
      schemas_to_create_;
  std::set<Key> schemas_to_delete_;
};

}  // namespace orvane::modules::resourceschema
