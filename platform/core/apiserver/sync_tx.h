// The transaction handle of one transaction stream: its engine transaction
// and its map of client-local identifiers. Every request handler receives
// it; its methods resolve client identifiers, call the engine and record the
// identifiers of new resources.
//
// Thread safety: used by the stream's worker; the producers of
// multi-message answers touch it only while the worker waits for them.
#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/apiserver/local_ids.h"
#include "platform/core/apiserver/staging.h"
#include "platform/interfaces/itx/itx.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace Velmorin::QX {
namespace Base {
class FieldRef;
class ResourceType;
enum FieldType : int;
}  // namespace Base
namespace RTypes {
class NotificationFilter;
}
namespace API {
class Field;
class Resource;
class ResourceAPIFeature;
}  // namespace API
}  // namespace Velmorin::QX

namespace orvane::core::apiserver {

// The engine's listing options, then whether each listed resource carries
// its fields.
struct ListByTypeOptions : interfaces::itx::ListResourcesByTypeOptions {
  bool LoadFields = false;
};

// A listing as API resources: each element in turn, until yield returns
// false; an error is the last element.
using apiResourceYield = std::function<bool(kx::Result<Velmorin::QX::API::Resource>)>;
using apiResourceSeq = std::function<void(const apiResourceYield&)>;

// The distinct resources of a tree and the sum of their messages' encoded
// sizes.
struct TreeSizeResult {
  uint64_t size = 0;
  uint64_t resource_count = 0;
};
// The field named by ref: the resource through lids (its error unchanged),
// and a name of at most 65535 bytes (else "cannot create field name" wrapping
// the model's error).
kx::Result<model::FieldID> apiToFieldID(localResourceIds& lids, const Velmorin::QX::Base::FieldRef& ref);

struct syncTx {
  // What the transaction has staged; given back when the handle, and with
  // it the engine transaction's working set, goes.
  TxStaging staging;
  std::unique_ptr<interfaces::itx::Tx> t;
  localResourceIds lids;
  // Called after a successful commit with the transaction's id and its
  // account, when that holds at least kHeldAfterCommitBytes, so that it
  // stays charged while the core carries out the commit's events. Unset:
  // the account goes with the handle.
  std::function<void(uint64_t txID, TxStaging staging)> hold_after_commit;
  // The server's own subscriptions (the queue cleanup's and the in-server
  // controllers'): requests that would change one or take its notifications
  // answer PermissionDenied. Asked only by those requests, so that opening
  // a transaction reads nothing for it. Unset: nothing is protected.
  std::function<std::vector<model::ResourceID>()> server_subscriptions;

  std::vector<model::ResourceID> serverSubscriptions() const {
    return server_subscriptions ? server_subscriptions() : std::vector<model::ResourceID>{};
  }

  // Each creation takes the client's new local identifier, maps it to the
  // persistent identifier it returns, and fails with
  // ErrWrongLocalResourceID when the identifier has the wrong form.
  kx::Result<model::ResourceID> createRoot(model::ResourceID local, const Velmorin::QX::Base::ResourceType& type);
  kx::Result<model::ResourceID> createStruct(model::ResourceID local, const Velmorin::QX::Base::ResourceType& type,
                                             std::optional<db::Bytes> data);
  kx::Result<model::ResourceID> createEphemeral(model::ResourceID local,
                                                const Velmorin::QX::Base::ResourceType& type,
                                                std::optional<db::Bytes> data);
  // The new or the existing resource of that type and data.
  kx::Result<model::ResourceID> createValue(model::ResourceID local, const Velmorin::QX::Base::ResourceType& type,
                                            bool errorIfExists, db::Bytes data);
  kx::Result<model::ResourceID> createSingleton(model::ResourceID local,
                                                const Velmorin::QX::Base::ResourceType& type, bool errorIfExists,
                                                db::Bytes data);
  kx::Result<model::ResourceID> getValueID(const Velmorin::QX::Base::ResourceType& type, const db::Bytes& data);
  kx::Result<Velmorin::QX::API::Resource> getSingleton(const Velmorin::QX::Base::ResourceType& type,
                                                       const db::Bytes& data, bool loadFields);
  // An error trace reads as the value resource of its error, without fields.
  kx::Result<Velmorin::QX::API::Resource> getResource(model::ResourceID id, bool resolveDuplicates,
                                                      bool loadFields);
  // The fields of a persistent identifier, and whether any has an error.
  kx::Result<std::pair<std::vector<Velmorin::QX::API::Field>, bool>> getFieldsByRID(model::ResourceID rid);
  // An unknown local identifier does not exist.
  kx::Result<bool> resourceExists(model::ResourceID id);
  // Forgets a local identifier once its resource is removed.
  [[nodiscard]] kxerr::Error removeResource(model::ResourceID id);
  [[nodiscard]] kxerr::Error setResourceError(model::ResourceID id, model::ResourceID errorID);
  [[nodiscard]] kxerr::Error lockInputs(model::ResourceID id);
  [[nodiscard]] kxerr::Error lockOutputs(model::ResourceID id);
  // Binds name to the resource, replacing another binding of the name.
  [[nodiscard]] kxerr::Error resourceNameSet(model::ResourceID id, const model::ResourceName& name);
  // The resources within 1000 levels of root through field values and
  // errors, each counted once; the first read error fails it.
  kx::Result<TreeSizeResult> getTreeSize(model::ResourceID root);
  // A non-zero options.After is translated first ("iterator option 'after'"
  // wrapping the failure); then the engine's listing of type, converted
  // lazily, each resource with its fields under options.LoadFields.
  kx::Result<apiResourceSeq> listResourcesByType(const Velmorin::QX::Base::ResourceType& type,
                                                 const ListByTypeOptions& options);

  // Fields. Each resolves its references first (errors unchanged); the
  // answers carry persistent identifiers.
  kx::Result<Velmorin::QX::Base::FieldRef> createField(Velmorin::QX::Base::FieldType type,
                                                       const Velmorin::QX::Base::FieldRef& ref);
  kx::Result<bool> fieldExists(const Velmorin::QX::Base::FieldRef& ref);
  // A value with a name is a field reference, without one a resource.
  [[nodiscard]] kxerr::Error setField(const Velmorin::QX::Base::FieldRef& field,
                                      const Velmorin::QX::Base::FieldRef& value);
  [[nodiscard]] kxerr::Error setFieldError(const Velmorin::QX::Base::FieldRef& field, model::ResourceID errorID);
  kx::Result<Velmorin::QX::API::Field> getField(const Velmorin::QX::Base::FieldRef& ref);
  [[nodiscard]] kxerr::Error resetField(const Velmorin::QX::Base::FieldRef& ref);
  [[nodiscard]] kxerr::Error removeField(const Velmorin::QX::Base::FieldRef& ref);
  [[nodiscard]] kxerr::Error setCacheToField(const Velmorin::QX::Base::FieldRef& ref, std::chrono::nanoseconds period);
  // The stored fields of the resource from startFrom's name on, in stored
  // key order. REQUIRES: closed before the transaction ends.
  kx::Result<std::unique_ptr<interfaces::itx::FieldIterator>> listFields(model::ResourceID id,
                                                                          const std::string& startFrom);

  // Subscriptions and notifications. New ones take a local identifier that
  // is not a root's (ErrWrongLocalResourceID otherwise).
  kx::Result<model::SubscriptionID> createSubscription(model::ResourceID local, bool blocking, bool gc);
  // A filter by resource names the persistent identifier of a local one.
  kx::Result<model::NotificationFilterID> createNotificationFilter(model::ResourceID local,
                                                                   Velmorin::QX::RTypes::NotificationFilter filter);
  [[nodiscard]] kxerr::Error attachFilter(model::ResourceID subscription, const std::string& name,
                                          model::ResourceID filter);
  [[nodiscard]] kxerr::Error detachFilter(model::ResourceID subscription, const std::string& name);
  [[nodiscard]] kxerr::Error ackNotification(const model::NotificationID& id);
  [[nodiscard]] kxerr::Error discardNotification(const model::NotificationID& id);

  // The key-value store of a resource (its own, never its original's).
  [[nodiscard]] kxerr::Error resourceKeyValueSet(model::ResourceID id, const std::string& key,
                                                 const std::string& value);
  // A missing key: ErrMetadataKeyNotExist inside the contexts.
  kx::Result<std::string> resourceKeyValueGet(model::ResourceID id, const std::string& key);
  kx::Result<std::optional<std::string>> resourceKeyValueGetIfExists(model::ResourceID id, const std::string& key);
  [[nodiscard]] kxerr::Error resourceKeyValueSetFlag(model::ResourceID id, const std::string& key, bool value);
  // A missing key: the storage's error, also matching ErrMetadataKeyNotExist.
  kx::Result<bool> resourceKeyValueGetFlag(model::ResourceID id, const std::string& key);
  kx::Result<bool> resourceKeyValueGetFlagIfExists(model::ResourceID id, const std::string& key);
  [[nodiscard]] kxerr::Error resourceKeyValueDelete(model::ResourceID id, const std::string& key);
  // Every entry from startFrom on, in bytewise key order. REQUIRES: closed
  // before the transaction ends.
  kx::Result<std::unique_ptr<db::PrefixIterator>> resourceKeyValueList(model::ResourceID id,
                                                                       const std::string& startFrom);

  // The key-value store of a registered controller.
  [[nodiscard]] kxerr::Error controllerKeyValueSet(const std::string& controllerType, const std::string& key,
                                                   const std::string& value);
  kx::Result<std::string> controllerKeyValueGet(const std::string& controllerType, const std::string& key);
  kx::Result<std::optional<std::string>> controllerKeyValueGetIfExists(const std::string& controllerType,
                                                                       const std::string& key);
  // Every endpoint must be a host:port address (InvalidArgument otherwise,
  // before anything is staged); then each controller named gets the whole
  // set of its features named here.
  [[nodiscard]] kxerr::Error replaceAPIFeatures(
      const google::protobuf::RepeatedPtrField<Velmorin::QX::API::ResourceAPIFeature>& features);
  [[nodiscard]] kxerr::Error clearAPIFeatures(const std::string& controllerType);

 private:
  // The field of ref, refused when it belongs to the server's subscription.
  kx::Result<model::FieldID> writableFieldID(const Velmorin::QX::Base::FieldRef& ref);
  // The store of id; rid is set once the identifier is resolved.
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> resourceStore(model::ResourceID id, model::ResourceID& rid);
  // The same for a write: ErrReadOnly in a read-only transaction.
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> writableResourceStore(model::ResourceID id,
                                                                           model::ResourceID& rid);
  kx::Result<Velmorin::QX::API::Resource> toAPI(const model::ResourceInfo& info, bool loadFields);
};

}  // namespace orvane::core::apiserver
