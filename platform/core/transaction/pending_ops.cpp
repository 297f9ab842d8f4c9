// The operations of the interface whose engine parts are not built yet. Each
// answers with ErrOperationNotBuilt; before that they refuse what they will
// refuse once built, in the same order: reserved names and types first, then
// a read-only transaction for those that change state.
#include "platform/core/transaction/errors.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

kxerr::Error Tx::AttachSubscription(model::ControllerID, model::SubscriptionID) {
  if (kxerr::Error err = checkWritable("AttachSubscription")) return err;
  return notBuilt("AttachSubscription");
}

kxerr::Error Tx::ClearAPIFeatures(const model::ControllerType&) {
  return notBuilt("ClearAPIFeatures");
}

kx::Result<bool> Tx::ControllerExists(const model::ControllerType&) {
  return kx::Err(notBuilt("ControllerExists"));
}

kx::Result<std::shared_ptr<kvstore::ikv::Storage>> Tx::ControllerMetadata(const model::ControllerType&) {
  return kx::Err(notBuilt("ControllerMetadata"));
}

kx::Result<model::ControllerID> Tx::CreateController(const model::ControllerType&) {
  if (kxerr::Error err = checkWritable("CreateController")) return kx::Err(err);
  return kx::Err(notBuilt("CreateController"));
}

kxerr::Error Tx::CreateResourceSchema(const model::ControllerType&, const model::ResourceType&, const model::ResourceSchema&) {
  if (kxerr::Error err = checkWritable("CreateResourceSchema")) return err;
  return notBuilt("CreateResourceSchema");
}

kxerr::Error Tx::DeregisterAPIFeature(const model::ControllerType&, const model::ResourceType&, const std::string&) {
  if (kxerr::Error err = checkWritable("DeregisterAPIFeature")) return err;
  return notBuilt("DeregisterAPIFeature");
}

kx::Result<model::ControllerInfo> Tx::GetController(const model::ControllerType&) {
  return kx::Err(notBuilt("GetController"));
}

kx::Result<std::string> Tx::GetResourceAPIEndpoint(model::ResourceID, const std::string&) {
  return kx::Err(notBuilt("GetResourceAPIEndpoint"));
}

kx::Result<bool> Tx::IsResourceSchemaExists(const model::ControllerType&, const model::ResourceType&) {
  return kx::Err(notBuilt("IsResourceSchemaExists"));
}

kx::Result<std::vector<model::ControllerInfo>> Tx::ListControllers(int64_t) {
  return kx::Err(notBuilt("ListControllers"));
}

kxerr::Error Tx::RegisterAPIFeature(const model::ResourceAPIFeature&) {
  if (kxerr::Error err = checkWritable("RegisterAPIFeature")) return err;
  return notBuilt("RegisterAPIFeature");
}

kx::Result<model::SubscriptionID> Tx::RemoveController(const model::ControllerType&) {
  if (kxerr::Error err = checkWritable("RemoveController")) return kx::Err(err);
  return kx::Err(notBuilt("RemoveController"));
}

kxerr::Error Tx::RemoveControllerAliasesAndURLs(const model::ControllerType&) {
  if (kxerr::Error err = checkWritable("RemoveControllerAliasesAndURLs")) return err;
  return notBuilt("RemoveControllerAliasesAndURLs");
}

kxerr::Error Tx::RemoveResourceSchema(const model::ControllerType&, const model::ResourceType&) {
  if (kxerr::Error err = checkWritable("RemoveResourceSchema")) return err;
  return notBuilt("RemoveResourceSchema");
}

kxerr::Error Tx::RemoveSchemasByControllerType(const model::ControllerType&) {
  if (kxerr::Error err = checkWritable("RemoveSchemasByControllerType")) return err;
  return notBuilt("RemoveSchemasByControllerType");
}

kxerr::Error Tx::ReplaceAPIFeatures(const std::vector<model::ResourceAPIFeature>&) {
  if (kxerr::Error err = checkWritable("ReplaceAPIFeatures")) return err;
  return notBuilt("ReplaceAPIFeatures");
}

kxerr::Error Tx::WriteControllerAliasesAndURLs(const model::ControllerType&, const std::map<model::ControllerAlias, model::ControllerURL>&) {
  if (kxerr::Error err = checkWritable("WriteControllerAliasesAndURLs")) return err;
  return notBuilt("WriteControllerAliasesAndURLs");
}

}  // namespace orvane::core::transaction
