// The transaction handle of one transaction stream: its engine transaction
// and its map of client-local identifiers. Every request handler receives
// it; its methods resolve client identifiers, call the engine and record the
// identifiers of new resources.
//
// Thread safety: used by the stream's worker; the producers of
// multi-message answers touch it only while the worker waits for them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/apiserver/local_ids.h"
#include "platform/core/transaction/itx/itx.h"

namespace Velmorin::QX {
namespace Base {
class ResourceType;
}
namespace API {
class Field;
class Resource;
}  // namespace API
}  // namespace Velmorin::QX

namespace orvane::core::apiserver {

// The engine's listing options, then whether each listed resource carries
// its fields.
struct ListByTypeOptions : transaction::itx::ListResourcesByTypeOptions {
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

struct syncTx {
  std::unique_ptr<transaction::itx::Tx> t;
  localResourceIds lids;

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

 private:
  kx::Result<Velmorin::QX::API::Resource> toAPI(const model::ResourceInfo& info, bool loadFields);
};

}  // namespace orvane::core::apiserver
