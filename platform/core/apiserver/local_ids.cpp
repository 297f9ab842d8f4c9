/*
 * Keeps a mutex-guarded map from client-chosen local identifiers to persistent ones. Set checks
 * both identifiers before it takes the lock, so a refused pair never reaches the map, and Get
 * hands persistent identifiers straight back without locking.
 */
#include "platform/core/apiserver/local_ids.h"

namespace orvane::core::apiserver {

kxerr::Error localResourceIds::Set(model::ResourceID local, model::ResourceID global) {
  if (!local.IsLocal()) return kxerr::Newf("local id is not local: {:?}", local.String());
  if (global.IsLocal()) return kxerr::Newf("global id is local: {:?}", global.String());
  if (local.IsRoot() && !global.IsRoot()) {
    return kxerr::Newf("non-root resource {:?} was created for root local ID {:?}", global.String(), local.String());
  }
  std::lock_guard l(mu_);
  locals_to_globals_.insert_or_assign(local, global);
  return {};
}

kx::Result<model::ResourceID> localResourceIds::Get(model::ResourceID id) {
  if (!id.IsLocal()) return id;
  std::lock_guard l(mu_);
  return getByLocal(id);
}

kx::Result<model::ResourceID> localResourceIds::getByLocal(model::ResourceID local) {
  auto it = locals_to_globals_.find(local);
  if (it == locals_to_globals_.end()) {
    return kx::Err(kxerr::Newf("cannot find resource by local TX ID: {:?}", local.String()));
  }
  // Returned by value while the caller still holds mu_; a reference into the map could dangle
  // after a Delete on another thread.
  return it->second;
}

void localResourceIds::Delete(model::ResourceID id) {
  std::lock_guard l(mu_);
  locals_to_globals_.erase(id);
}

}  // namespace orvane::core::apiserver
