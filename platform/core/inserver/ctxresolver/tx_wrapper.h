// The context resolver's view of one engine transaction: the reads it makes
// and the writes of results, no-result values and errors onto requests.
// Internal to the package.
//
// Thread safety: as the transaction it wraps (one thread at a time).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/interfaces/itx/itx.h"
#include "platform/model/field_info.h"
#include "platform/model/ids.h"
#include "platform/model/resource_info.h"
#include "qxapi/kinds/block_query.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::inserver::ctxresolver {

// Hidden in the errors of what a client wrote that does not read (an unknown
// field, an unset input, data that does not decode), so that the restore can
// tell them from failures of the engine.
inline const kxerr::Error ErrUnreadableData = kxerr::New("block data does not read");
inline kxerr::Error unreadable(const kxerr::Error& err) {
  return kxerr::Mixin(err, ErrUnreadableData);
}

class txWrapper {
 public:
  explicit txWrapper(interfaces::itx::Tx& t) : tx(t) {}

  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID id);
  // Duplicates not resolved.
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id);

  // Nothing for a resource that is gone. Otherwise an error resource with
  // message on the resource and on every output of fields without an error,
  // then its outputs locked.
  [[nodiscard]] kxerr::Error createAndSetError(model::ResourceID id,
                                               const std::vector<model::FieldInfo>& fields,
                                               const std::string& message);
  // The value resource of rType holding ErrNoData's text on every output of
  // fields without an error, then the request's outputs locked.
  [[nodiscard]] kxerr::Error createAndSetNoResult(model::ResourceID id,
                                                  const std::vector<model::FieldInfo>& fields,
                                                  const model::ResourceType& rType);
  kx::Result<model::FieldInfo> getAddressSingle(model::ResourceID id);
  [[nodiscard]] kxerr::Error lockMapsChoice(const kinds::BResolveV1& request);
  [[nodiscard]] kxerr::Error setAddressIfEmptySingle(model::ResourceID id,
                                                     const std::string& address);
  [[nodiscard]] kxerr::Error setDataChoice(const kinds::BResolveV1& request,
                                           const std::map<std::string, model::FieldID>& entries);
  [[nodiscard]] kxerr::Error setDataIfEmptySingle(model::ResourceID id,
                                                  const model::FieldID& target);
  [[nodiscard]] kxerr::Error setSpecChoice(const kinds::BResolveV1& request,
                                           const std::map<std::string, model::FieldID>& entries);
  [[nodiscard]] kxerr::Error setSpecIfEmptySingle(model::ResourceID id,
                                                  const model::FieldID& target);

  // ErrBResolveDoesNotExists for a request that is gone.
  [[nodiscard]] kxerr::Error assertResolveExists(model::ResourceID id);
  [[nodiscard]] kxerr::Error setValuesToMapChoice(
      const kinds::BResolveV1& request, const std::string& name,
      const std::map<std::string, model::FieldID>& entries);
  kx::Result<model::ResourceID> getOrCreateMapChoice(const kinds::BResolveV1& request,
                                                     const std::string& name);

  interfaces::itx::Tx& tx;
};

// The identifiers of the two layers, which number resources the same way.
inline model::ResourceID toModel(qxapi::ResourceID id) { return model::ResourceID(id.Uint64()); }
inline qxapi::ResourceID toClient(model::ResourceID id) { return qxapi::ResourceID(id.Uint64()); }
inline model::FieldID toModel(const qxapi::FieldID& f) {
  return model::FieldID(f.Name, toModel(f.Resource));
}
inline model::ResourceType toModel(const qxapi::ResourceType& t) {
  return model::ResourceType(t.Name, t.Version);
}
inline qxapi::ResourceType toClient(const model::ResourceType& t) {
  return qxapi::ResourceType{t.Name(), t.Version()};
}

}  // namespace orvane::core::inserver::ctxresolver
