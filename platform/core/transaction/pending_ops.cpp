// The operations of the interface whose engine parts are not built yet. Each
// answers with ErrOperationNotBuilt; before that they refuse what they will
// refuse once built, in the same order: reserved names and types first, then
// a read-only transaction for those that change state.
#include "platform/core/transaction/errors.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

kxerr::Error Tx::AssignFieldError(const model::FieldID&, model::ResourceID) {
  if (kxerr::Error err = checkWritable("AssignFieldError")) return err;
  return notBuilt("AssignFieldError");
}

kxerr::Error Tx::AssignFieldFieldRef(const model::FieldID&, const model::FieldID&) {
  if (kxerr::Error err = checkWritable("AssignFieldFieldRef")) return err;
  return notBuilt("AssignFieldFieldRef");
}

kxerr::Error Tx::AssignFieldRef(const model::FieldID&, const model::Reference&) {
  if (kxerr::Error err = checkWritable("AssignFieldRef")) return err;
  return notBuilt("AssignFieldRef");
}

kxerr::Error Tx::AssignFieldResourceRef(const model::FieldID&, model::ResourceID) {
  if (kxerr::Error err = checkWritable("AssignFieldResourceRef")) return err;
  return notBuilt("AssignFieldResourceRef");
}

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

kx::Result<model::ResourceInfo> Tx::ConvertTraceToValueResourceState(model::ResourceID) {
  return kx::Err(notBuilt("ConvertTraceToValueResourceState"));
}

kx::Result<model::ResourceID> Tx::CreateChildResource(const model::ResourceType& resourceType,
                                                    const model::FieldID& parentField) {
  if (kxerr::Error err = refuseReservedType(resourceType)) {
    return kx::Err(kxerr::Wrapf(err, "cannot create child resource {:?} in field {:?}",
                                resourceType.String(), parentField.String()));
  }
  if (kxerr::Error err = checkWritable("CreateChildResource")) return kx::Err(err);
  return kx::Err(notBuilt("CreateChildResource"));
}

kx::Result<model::ControllerID> Tx::CreateController(const model::ControllerType&) {
  if (kxerr::Error err = checkWritable("CreateController")) return kx::Err(err);
  return kx::Err(notBuilt("CreateController"));
}

kx::Result<model::ResourceID> Tx::CreateEphemeralResource(const model::ResourceType& resourceType,
                                                        const itx::CreateEphemeralResourceOptions&) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  if (kxerr::Error err = checkWritable("CreateEphemeralResource")) return kx::Err(err);
  return kx::Err(notBuilt("CreateEphemeralResource"));
}

kx::Result<model::ResourceID> Tx::CreateError(const std::string&) {
  return kx::Err(notBuilt("CreateError"));
}

kxerr::Error Tx::CreateField(const model::FieldID& fieldID, model::FieldType fieldType) {
  if (kxerr::Error err = refuseReservedFieldName(fieldID.Name())) {
    return kxerr::Wrapf(err, "cannot create field {:?} of type {:?}", fieldID.String(),
                        fieldType.String());
  }
  if (kxerr::Error err = checkWritable("CreateField")) return err;
  return notBuilt("CreateField");
}

kxerr::Error Tx::CreateResourceSchema(const model::ControllerType&, const model::ResourceType&, const model::ResourceSchema&) {
  if (kxerr::Error err = checkWritable("CreateResourceSchema")) return err;
  return notBuilt("CreateResourceSchema");
}

kx::Result<model::ResourceID> Tx::CreateRoot(const model::ResourceType& resourceType) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  if (kxerr::Error err = checkWritable("CreateRoot")) return kx::Err(err);
  return kx::Err(notBuilt("CreateRoot"));
}

kx::Result<model::ResourceID> Tx::CreateServiceResource(const model::ResourceType& resourceType,
                                                      const itx::CreateServiceResourceOptions&) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  if (kxerr::Error err = checkWritable("CreateServiceResource")) return kx::Err(err);
  return kx::Err(notBuilt("CreateServiceResource"));
}

kx::Result<model::ResourceID> Tx::CreateSingletonResource(const model::ResourceType& resourceType,
                                                        const itx::CreateSingletonResourceOptions&) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return kx::Err(notBuilt("CreateSingletonResource"));
}

kx::Result<model::ResourceID> Tx::CreateStructResource(const model::ResourceType& resourceType,
                                                     const itx::CreateStructResourceOptions&) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  if (kxerr::Error err = checkWritable("CreateStructResource")) return kx::Err(err);
  return kx::Err(notBuilt("CreateStructResource"));
}

kx::Result<model::SubscriptionID> Tx::CreateSubscription(bool, bool) {
  if (kxerr::Error err = checkWritable("CreateSubscription")) return kx::Err(err);
  return kx::Err(notBuilt("CreateSubscription"));
}

kx::Result<model::ResourceID> Tx::CreateValueResource(const model::ResourceType& resourceType,
                                                    const itx::CreateSingletonResourceOptions&) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return kx::Err(notBuilt("CreateValueResource"));
}

kx::Result<itx::DeletedCacheRecords> Tx::DeleteExpiredCacheRecords(int64_t) {
  return kx::Err(notBuilt("DeleteExpiredCacheRecords"));
}

kxerr::Error Tx::DeleteField(const model::FieldID&) {
  if (kxerr::Error err = checkWritable("DeleteField")) return err;
  return notBuilt("DeleteField");
}

kxerr::Error Tx::DeleteResource(model::ResourceID) {
  if (kxerr::Error err = checkWritable("DeleteResource")) return err;
  return notBuilt("DeleteResource");
}

kxerr::Error Tx::DeregisterAPIFeature(const model::ControllerType&, const model::ResourceType&, const std::string&) {
  if (kxerr::Error err = checkWritable("DeregisterAPIFeature")) return err;
  return notBuilt("DeregisterAPIFeature");
}

kx::Result<bool> Tx::FieldExists(const model::FieldID&) {
  return kx::Err(notBuilt("FieldExists"));
}

kx::Result<model::ControllerInfo> Tx::GetController(const model::ControllerType&) {
  return kx::Err(notBuilt("GetController"));
}

kx::Result<model::ControllerURL> Tx::GetControllerURL(const model::ControllerAlias&, model::ResourceID) {
  return kx::Err(notBuilt("GetControllerURL"));
}

kxerr::Error Tx::GetError(model::ResourceID) {
  return notBuilt("GetError");
}

kx::Result<model::FieldInfo> Tx::GetFieldInfo(const model::FieldID&) {
  return kx::Err(notBuilt("GetFieldInfo"));
}

kx::Result<std::vector<model::FieldInfo>> Tx::GetFields(model::ResourceID) {
  return kx::Err(notBuilt("GetFields"));
}

kx::Result<model::ResourceID> Tx::GetOrCreateValueResource(const model::ResourceType&, const db::Bytes&) {
  return kx::Err(notBuilt("GetOrCreateValueResource"));
}

kx::Result<std::string> Tx::GetResourceAPIEndpoint(model::ResourceID, const std::string&) {
  return kx::Err(notBuilt("GetResourceAPIEndpoint"));
}

kx::Result<model::ResourceID> Tx::GetResourceErrorID(model::ResourceID) {
  return kx::Err(notBuilt("GetResourceErrorID"));
}

kx::Result<model::ResourceInfo> Tx::GetResourceInfo(model::ResourceID, const itx::GetResourceInfoOptions&) {
  return kx::Err(notBuilt("GetResourceInfo"));
}

kx::Result<model::ResourceInfo> Tx::GetSingletonResource(const model::ResourceType&, const db::Bytes&) {
  return kx::Err(notBuilt("GetSingletonResource"));
}

kx::Result<model::ResourceID> Tx::GetValueID(const model::ResourceType&, const db::Bytes&) {
  return kx::Err(notBuilt("GetValueID"));
}

kx::Result<bool> Tx::IsResourceSchemaExists(const model::ControllerType&, const model::ResourceType&) {
  return kx::Err(notBuilt("IsResourceSchemaExists"));
}

kx::Result<std::vector<model::ControllerInfo>> Tx::ListControllers(int64_t) {
  return kx::Err(notBuilt("ListControllers"));
}

kx::Result<std::unique_ptr<itx::FieldIterator>> Tx::ListFields(model::ResourceID, const model::FieldID&) {
  return kx::Err(notBuilt("ListFields"));
}

kxerr::Error Tx::LockInputs(model::ResourceID) {
  if (kxerr::Error err = checkWritable("LockInputs")) return err;
  return notBuilt("LockInputs");
}

kxerr::Error Tx::LockOutputs(model::ResourceID) {
  if (kxerr::Error err = checkWritable("LockOutputs")) return err;
  return notBuilt("LockOutputs");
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

kxerr::Error Tx::ResetField(const model::FieldID&) {
  if (kxerr::Error err = checkWritable("ResetField")) return err;
  return notBuilt("ResetField");
}

kx::Result<bool> Tx::ResourceExists(model::ResourceID) {
  return kx::Err(notBuilt("ResourceExists"));
}

kx::Result<std::shared_ptr<kvstore::ikv::Storage>> Tx::ResourceMetadata(model::ResourceID, const itx::ResourceMetadataOptions&) {
  return kx::Err(notBuilt("ResourceMetadata"));
}

kxerr::Error Tx::ResourceNameDel(const model::ResourceName&) {
  if (kxerr::Error err = checkWritable("ResourceNameDel")) return err;
  return notBuilt("ResourceNameDel");
}

kx::Result<bool> Tx::ResourceNameExists(const model::ResourceName&) {
  return kx::Err(notBuilt("ResourceNameExists"));
}

kx::Result<model::ResourceID> Tx::ResourceNameGet(const model::ResourceName&) {
  return kx::Err(notBuilt("ResourceNameGet"));
}

kxerr::Error Tx::ResourceNameSet(model::ResourceID, const model::ResourceName&) {
  if (kxerr::Error err = checkWritable("ResourceNameSet")) return err;
  return notBuilt("ResourceNameSet");
}

kxerr::Error Tx::SetCachePeriod(const model::FieldID&, std::chrono::nanoseconds) {
  return notBuilt("SetCachePeriod");
}

kxerr::Error Tx::SetResourceError(model::ResourceID, model::ResourceID) {
  return notBuilt("SetResourceError");
}

kxerr::Error Tx::TouchResource(model::ResourceID) {
  return notBuilt("TouchResource");
}

kxerr::Error Tx::WriteControllerAliasesAndURLs(const model::ControllerType&, const std::map<model::ControllerAlias, model::ControllerURL>&) {
  if (kxerr::Error err = checkWritable("WriteControllerAliasesAndURLs")) return err;
  return notBuilt("WriteControllerAliasesAndURLs");
}

kxerr::Error Tx::AckNotification(const model::NotificationID&) {
  if (kxerr::Error err = checkWritable("AckNotification")) return err;
  return notBuilt("AckNotification");
}

kxerr::Error Tx::AttachFilter(model::SubscriptionID, const model::NotificationFilterName&, model::NotificationFilterID) {
  if (kxerr::Error err = checkWritable("AttachFilter")) return err;
  return notBuilt("AttachFilter");
}

kxerr::Error Tx::ClearFilters(model::SubscriptionID) {
  if (kxerr::Error err = checkWritable("ClearFilters")) return err;
  return notBuilt("ClearFilters");
}

kxerr::Error Tx::DetachFilter(model::SubscriptionID, const model::NotificationFilterName&) {
  if (kxerr::Error err = checkWritable("DetachFilter")) return err;
  return notBuilt("DetachFilter");
}

kxerr::Error Tx::DiscardNotification(const model::NotificationID&) {
  if (kxerr::Error err = checkWritable("DiscardNotification")) return err;
  return notBuilt("DiscardNotification");
}

kx::Result<model::Notification> Tx::GetNotification(const model::NotificationID&) {
  return kx::Err(notBuilt("GetNotification"));
}

kx::Result<itx::ResourceInfoSeq> Tx::ListResourcesByType(const model::ResourceFilter&,
                                                         const itx::ListResourcesByTypeOptions&) {
  return kx::Err(notBuilt("ListResourcesByType"));
}

kx::Result<model::NotificationFilterID> Tx::CreateNotificationFilter(const Velmorin::QX::RTypes::NotificationFilter&) {
  if (kxerr::Error err = checkWritable("CreateNotificationFilter")) return kx::Err(err);
  return kx::Err(notBuilt("CreateNotificationFilter"));
}

}  // namespace orvane::core::transaction
