// The engine's side of the controllers module and the API feature staging:
// the views of the transaction that the modules work through (each forwards
// its module's narrower interface to the transaction's own operations, so
// the modules never depend on the engine), and the answer of the controller
// operations in a transaction without the controllers module.
//
// Thread safety: as the transaction (its thread only).
#pragma once

#include <memory>

#include "platform/modules/controllers/controllers.h"
#include "platform/modules/features/features.h"

namespace orvane::core::transaction {

// The core always runs the controllers module; a transaction opened without
// it (a test, a tool) answers the controller operations with this, as the
// other modules answer theirs.
inline const kxerr::Error ErrControllersNotEnabled =
    kxerr::New("controllers are not supported by this Orvane instance");

class Tx;

class ControllersDriver final : public modules::controllers::driver {
 public:
  explicit ControllersDriver(Tx& tx) : tx_(tx) {}
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) override;
  kx::Result<model::ResourceInfo> GetResourceInfo(
      model::ResourceID rid, const interfaces::itx::GetResourceInfoOptions& options) override;
  modules::modhandlers::Registry& Handlers() override;
  db::LLTx& LLTx() override;
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const interfaces::itx::ResourceMetadataOptions& options) override;
  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override;
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override;
  kxerr::Error ResourceNameSet(model::ResourceID rID, const model::ResourceName& name) override;

 private:
  Tx& tx_;
};

class FeaturesTransaction final : public modules::features::Transaction {
 public:
  explicit FeaturesTransaction(Tx& tx) : tx_(tx) {}
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(
      const model::ControllerType& cType) override;
  db::LLTx& LLTx() override;

 private:
  Tx& tx_;
};

}  // namespace orvane::core::transaction
