// The operations through which the core registers and removes controllers,
// and clients and controllers manage controller aliases and URLs, resource
// API features and resource schemas. Each refuses a read-only transaction
// first (when it changes something), then a module the server runs without,
// and hands the work to the module's per-transaction object, which stages it
// until the storage commit.
#include <set>
#include <string>
#include <vector>

#include "platform/core/transaction/read_only_store.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::core::transaction {

namespace {

// Builds the model type from the name and version of a generated type. CreateController needs it
// because CreateRoot and CreateValueResource take a model::ResourceType, while the built-in types
// come as protobuf messages.
model::ResourceType typeOf(const ::Velmorin::QX::Base::ResourceType& t) {
  return model::ResourceType(t.name(), t.version());
}

}  // namespace

// ---- The module views ----

kx::Result<model::FieldInfo> ControllersDriver::GetFieldInfo(const model::FieldID& fID) {
  // Like the other ControllersDriver methods, this holds no state of its own and forwards to the
  // Tx. What is read or set through the driver therefore goes through the same transaction as
  // direct calls on the Tx.
  return tx_.GetFieldInfo(fID);
}
kx::Result<model::ResourceInfo> ControllersDriver::GetResourceInfo(
    model::ResourceID rid, const interfaces::itx::GetResourceInfoOptions& options) {
  return tx_.GetResourceInfo(rid, options);
}
modules::modhandlers::Registry& ControllersDriver::Handlers() { return tx_.Handlers(); }
db::LLTx& ControllersDriver::LLTx() { return tx_.LLTx(); }
kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllersDriver::ResourceMetadata(
    model::ResourceID rID, const interfaces::itx::ResourceMetadataOptions& options) {
  return tx_.ResourceMetadata(rID, options);
}
kx::Result<bool> ControllersDriver::ResourceNameExists(const model::ResourceName& name) {
  return tx_.ResourceNameExists(name);
}
kx::Result<model::ResourceID> ControllersDriver::ResourceNameGet(const model::ResourceName& name) {
  return tx_.ResourceNameGet(name);
}
kxerr::Error ControllersDriver::ResourceNameSet(model::ResourceID rID,
                                                const model::ResourceName& name) {
  return tx_.ResourceNameSet(rID, name);
}

kx::Result<std::shared_ptr<interfaces::ikv::Storage>> FeaturesTransaction::ControllerMetadata(
    const model::ControllerType& cType) {
  // Goes through Tx::ControllerMetadata, not straight to the controllers module. The caller thus
  // gets the store wrapped by GuardedStore, and ErrControllersNotEnabled when the transaction has
  // no controllers module.
  return tx_.ControllerMetadata(cType);
}
db::LLTx& FeaturesTransaction::LLTx() { return tx_.LLTx(); }

// ---- Module access ----

kx::Result<modules::features::Features*> Tx::getResourceAPIFeatures() {
  // The setting is tested before the cached object, so a server without API features gets a plain
  // error and the null pointer is not dereferenced below.
  if (!settings_.apiFeatures) return kx::Err(ErrResourceAPIFeaturesNotEnabled);
  // Created on first use and then kept, so a transaction that never touches features builds
  // nothing. Later calls must share this object: ReplaceAPIFeatures, for example, relies on its
  // deregistrations and registrations meeting in one place.
  if (!resource_features_)
    resource_features_ = settings_.apiFeatures->Features(features_transaction_);
  // The Tx keeps ownership. Callers get a raw pointer that is valid only as long as
  // resource_features_ holds the object.
  return resource_features_.get();
}

kx::Result<modules::controllers::TxModule*> Tx::controllersTxModule() {
  // Unlike the features object, this module is not built on demand here. A null pointer is taken
  // to mean that controllers are not enabled.
  if (!controllers_module_) return kx::Err(ErrControllersNotEnabled);
  return controllers_module_.get();
}

kx::Result<modules::resourceschema::Store*> Tx::schemaStore() {
  // As with the controllers module, the store is only tested and not created here. Ownership stays
  // with the Tx.
  if (!resource_schemas_) return kx::Err(ErrResourceSchemasNotEnabled);
  return resource_schemas_.get();
}

// ---- Controllers ----

kx::Result<model::ControllerID> Tx::CreateController(const model::ControllerType& controllerType) {
  // The steps run in a lambda so that each early return passes through the single wrap below,
  // which adds the controller type to the message.
  auto create = [&]() -> kx::Result<model::ControllerID> {
    if (kxerr::Error err = checkWritable("CreateController")) return kx::Err(err);
    auto m = controllersTxModule();
    if (!m) return kx::Err(m.error());
    // A controller created earlier in this transaction is named only at
    // commit, so it is not seen here.
    auto exists = (*m)->ControllerExists(controllerType);
    // Two different questions are asked of one result. This line catches a lookup that failed,
    // while the next one looks at the answer of a lookup that worked. Testing only the result
    // would treat "found" and "not found" alike.
    if (!exists) return kx::Err(exists.error());
    if (*exists) return kx::Err(ErrControllerExists);
    // The controller type's schema gives the root its two fields.
    auto id = CreateRoot(typeOf(qxapiproto::ControllerV1()));
    // Past this point id is the root resource of the new controller. The remaining steps fill its
    // "settings" field; the "subscription" field is left for AttachSubscription.
    if (!id) return kx::Err(id.error());
    ::Velmorin::QX::RTypes::ControllerSettings msg;
    // The settings value carries the controller type in its string form. The root itself is
    // created with the general controller resource type, so this value is what ties it to the
    // given controllerType.
    msg.set_type(controllerType.String());
    std::string encoded;
    if (!msg.SerializeToString(&encoded)) {
      return kx::Err(
          kxerr::Newf("cannot encode controller settings of {:?}", controllerType.String()));
    }
    // The encoded settings are handed over as the content of the value at creation. The value has
    // to exist before the next step, which needs its ID for the field reference.
    auto settings = CreateValueResource(
        typeOf(qxapiproto::ControllerSettingsV1()),
        interfaces::itx::CreateSingletonResourceOptions{false, db::Bytes(encoded.begin(), encoded.end())});
    if (!settings) return kx::Err(settings.error());
    if (kxerr::Error err = AssignFieldResourceRef(id->Field("settings"), *settings))
      return kx::Err(err);
    // A controller has no separate numbering: its ID is the number of its root resource. If
    // CreateRoot gives resource 7, the result is controller 7, and ResourceID() leads back to that
    // root in AttachSubscription and RemoveController.
    return model::ControllerID(id->Uint64());
  };
  auto id = create();
  if (!id)
    return kx::Err(
        kxerr::Wrapf(id.error(), "cannot create controller {:?}", controllerType.String()));
  return id;
}

kxerr::Error Tx::AttachSubscription(model::ControllerID controllerID,
                                    model::SubscriptionID subscriptionID) {
  auto attach = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("AttachSubscription")) return err;
    // Works on the root's field directly, so it does not need the controllers module. The field
    // name must match the one in the controller resource type's schema.
    return AssignFieldResourceRef(controllerID.ResourceID().Field("subscription"),
                                  subscriptionID.ResourceID());
  };
  // The success path runs through the wrap as well, so an empty error has to come out of Wrapf
  // still empty. The other methods here that return a wrapped error depend on the same rule.
  return kxerr::Wrapf(attach(), "cannot attach subscription {:?} to controller {:?}",
                      subscriptionID.String(), controllerID.String());
}

kx::Result<model::ControllerInfo> Tx::GetController(const model::ControllerType& controllerType) {
  // Reads do not call checkWritable, so they work in a read-only transaction. Errors from the
  // module are returned without added text.
  auto m = controllersTxModule();
  if (!m) return kx::Err(m.error());
  return (*m)->GetController(controllerType);
}

kx::Result<bool> Tx::ControllerExists(const model::ControllerType& controllerType) {
  auto m = controllersTxModule();
  if (!m) return kx::Err(m.error());
  // CreateController asks the module the same question, so the limit noted there applies here too:
  // a controller created earlier in this transaction is not reported.
  return (*m)->ControllerExists(controllerType);
}

kx::Result<std::shared_ptr<interfaces::ikv::Storage>> Tx::ControllerMetadata(
    const model::ControllerType& cType) {
  auto m = controllersTxModule();
  if (!m) return kx::Err(m.error());
  auto store = (*m)->ControllerMetadata(cType);
  if (!store) return store;
  // A read-only transaction may still ask for the metadata. The store is therefore wrapped with
  // the transaction's mode instead of the call being refused.
  return GuardedStore(*store, t_->IsReadOnly());
}

kx::Result<std::vector<model::ControllerInfo>> Tx::ListControllers(int64_t max) {
  auto m = controllersTxModule();
  if (!m) return kx::Err(m.error());
  return (*m)->ListControllers(max);
}

kx::Result<model::SubscriptionID> Tx::RemoveController(
    const model::ControllerType& controllerType) {
  auto remove = [&]() -> kx::Result<model::SubscriptionID> {
    if (kxerr::Error err = checkWritable("RemoveController")) return kx::Err(err);
    auto m = controllersTxModule();
    if (!m) return kx::Err(m.error());
    // The info is read before anything is staged. It supplies both the root to delete and the
    // subscription to return, and a failed lookup leaves the transaction untouched by this call.
    auto info = (*m)->GetController(controllerType);
    if (!info) return kx::Err(info.error());
    // Without API features there is nothing of the controller's to route.
    if (settings_.apiFeatures) {
      // The outer test matters: without it, getResourceAPIFeatures would return
      // ErrResourceAPIFeaturesNotEnabled and no controller could be removed on a server that runs
      // without features.
      auto f = getResourceAPIFeatures();
      if (!f) return kx::Err(f.error());
      if (kxerr::Error err = (*f)->DeregisterAll(controllerType)) return kx::Err(err);
    }
    // The subscription stays: the caller decides about it. The schemas,
    // aliases and URLs go when the settings value is collected.
    if (kxerr::Error err = DeleteResource(info->ID.ResourceID())) return kx::Err(err);
    // Taken from the info read earlier, so it does not depend on the root that has just been
    // deleted.
    return info->SubscriptionID;
  };
  auto sub = remove();
  if (!sub)
    return kx::Err(
        kxerr::Wrapf(sub.error(), "cannot remove controller {:?}", controllerType.String()));
  return sub;
}

// ---- Aliases and URLs ----

kxerr::Error Tx::WriteControllerAliasesAndURLs(
    const model::ControllerType& controllerType,
    const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) {
  auto write = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("WriteControllerAliasesAndURLs")) return err;
    if (!settings_.controllerURLs) return ErrControllerURLsNotEnabled;
    // controllerURLs belongs to the settings and is not an object held by this Tx, so the storage
    // transaction is passed in with each call.
    return settings_.controllerURLs->WriteAliasesAndURLs(*t_, controllerType, aliasToURL);
  };
  return kxerr::Wrapf(write(), "cannot set URLs for controller {:?}", controllerType.String());
}

kxerr::Error Tx::RemoveControllerAliasesAndURLs(const model::ControllerType& controllerType) {
  auto remove = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("RemoveControllerAliasesAndURLs")) return err;
    if (!settings_.controllerURLs) return ErrControllerURLsNotEnabled;
    return settings_.controllerURLs->RemoveAliasesAndURLs(*t_, controllerType);
  };
  return kxerr::Wrapf(remove(), "cannot remove URLs of controller {:?}", controllerType.String());
}

// ---- API features ----

kxerr::Error Tx::RegisterAPIFeature(const model::ResourceAPIFeature& feature) {
  auto reg = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("RegisterAPIFeature")) return err;
    // Registration itself reports nothing here. The errors a caller can see come from the two
    // checks: a read-only transaction or a server without API features.
    auto f = getResourceAPIFeatures();
    if (!f) return f.error();
    (*f)->Register(feature.Controller, feature.ResourceType, feature.Name, feature.Endpoint);
    return {};
  };
  return kxerr::Wrapf(reg(), "cannot register resource API feature for controller {:?}",
                      feature.Controller.String());
}

kxerr::Error Tx::DeregisterAPIFeature(const model::ControllerType& controllerType,
                                      const model::ResourceType& resourceType,
                                      const std::string& featureName) {
  auto dereg = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("DeregisterAPIFeature")) return err;
    auto f = getResourceAPIFeatures();
    if (!f) return f.error();
    (*f)->Deregister(controllerType, resourceType, featureName);
    return {};
  };
  return kxerr::Wrapf(dereg(), "cannot deregister resource API feature of controller {:?}",
                      controllerType.String());
}

kxerr::Error Tx::ClearAPIFeatures(const model::ControllerType& ct) {
  if (kxerr::Error err = checkWritable("ClearAPIFeatures")) return err;
  auto f = getResourceAPIFeatures();
  if (!f) return f.error();
  // Covers one controller, and its error is returned without added text. ReplaceAPIFeatures makes
  // the same DeregisterAll call for each controller it finds in its list.
  return (*f)->DeregisterAll(ct);
}

kxerr::Error Tx::ReplaceAPIFeatures(const std::vector<model::ResourceAPIFeature>& features) {
  auto replace = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("ReplaceAPIFeatures")) return err;
    auto f = getResourceAPIFeatures();
    if (!f) return f.error();
    // Every recorded feature of each listed controller is staged for
    // deletion first; registering the list then cancels the deletions of
    // the features it keeps.
    std::set<model::ControllerType> seen;
    for (const model::ResourceAPIFeature& feature : features) {
      // The insert fails for a controller already handled, so each is cleared once. For features
      // A/x, A/y and B/z, DeregisterAll runs for A, is skipped for the second A, and runs for B;
      // then all three are registered together. A controller missing from the list keeps its
      // features, so an empty list clears nothing.
      if (!seen.insert(feature.Controller).second) continue;
      if (kxerr::Error err = (*f)->DeregisterAll(feature.Controller)) return err;
    }
    (*f)->RegisterBatch(features);
    return {};
  };
  // The message names no controller, since the list may span several.
  return kxerr::Wrap(replace(), "cannot replace resource API features");
}

kx::Result<std::string> Tx::GetResourceAPIEndpoint(model::ResourceID rID,
                                                   const std::string& featureName) {
  auto get = [&]() -> kx::Result<std::string> {
    auto f = getResourceAPIFeatures();
    if (!f) return kx::Err(f.error());
    auto rc = getResourceStateChange(rID);
    if (!rc) return kx::Err(kxerr::Newf("load resource state: {}", rc.error()));
    // Has to come before the type is read below: the endpoint is looked up by the type in the new
    // state, which is used only when that state is live.
    if (!(*rc)->IsNewLive()) return kx::Err(interfaces::itx::ErrResourceNotExists);
    return (*f)->GetEndpoint((*rc)->New().Type(), featureName);
  };
  auto endpoint = get();
  if (!endpoint) {
    return kx::Err(kxerr::Wrapf(endpoint.error(),
                                "cannot get resource API endpoint {:?} for resource {:?}",
                                featureName, rID.String()));
  }
  return endpoint;
}

// ---- Resource schemas ----

kx::Result<bool> Tx::IsResourceSchemaExists(const model::ControllerType& cType,
                                            const model::ResourceType& rType) {
  // A plain read: it works in a read-only transaction, and an error here means that the question
  // could not be answered, not that the schema is absent.
  auto store = schemaStore();
  if (!store) return kx::Err(store.error());
  return (*store)->IsResourceSchemaExists(cType, rType);
}

kxerr::Error Tx::CreateResourceSchema(const model::ControllerType& cType,
                                      const model::ResourceType& rType,
                                      const model::ResourceSchema& schema) {
  auto create = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("CreateResourceSchema")) return err;
    auto store = schemaStore();
    if (!store) return store.error();
    // A failure returns before the log line, so the debug message appears only when the store has
    // accepted the schema.
    if (kxerr::Error err = (*store)->CreateResourceSchema(cType, rType, schema)) return err;
    logger_.Debug("new resource schema created", kxlog::String("controllerType", cType.String()),
                  kxlog::String("resourceType", rType.String()));
    return {};
  };
  return kxerr::Wrapf(create(), "cannot create resource {:?} schema for controller {:?}",
                      rType.String(), cType.String());
}

kxerr::Error Tx::RemoveResourceSchema(const model::ControllerType& cType,
                                      const model::ResourceType& rType) {
  auto remove = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("RemoveResourceSchema")) return err;
    auto store = schemaStore();
    if (!store) return store.error();
    if (kxerr::Error err = (*store)->RemoveResourceSchema(cType, rType)) return err;
    logger_.Debug("resource schema deleted", kxlog::String("controllerType", cType.String()),
                  kxlog::String("resourceType", rType.String()));
    return {};
  };
  return kxerr::Wrapf(remove(), "cannot remove resource {:?} schema by controller {:?}",
                      rType.String(), cType.String());
}

kxerr::Error Tx::RemoveSchemasByControllerType(const model::ControllerType& controllerType) {
  auto remove = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("RemoveSchemasByControllerType")) return err;
    auto store = schemaStore();
    if (!store) return store.error();
    // Takes in all schemas of one controller type in a single store call, where
    // RemoveResourceSchema names one resource type.
    if (kxerr::Error err = (*store)->RemoveSchemasByControllerType(controllerType)) return err;
    logger_.Debug("all resource schemas of controller deleted",
                  kxlog::String("controllerType", controllerType.String()));
    return {};
  };
  return kxerr::Wrapf(remove(), "cannot remove all resource schemas of controller {:?}",
                      controllerType.String());
}

}  // namespace orvane::core::transaction
