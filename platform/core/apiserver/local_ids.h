// The client-local resource identifiers of one transaction stream: a client
// names the resources it creates with identifiers of its own (bit 62 set,
// bit 63 as well for a root) before the server has answered; the creating
// requests record which persistent identifier each one stands for, and
// every request that names a resource translates it here first.
//
// Thread safety: every method may be called from any thread (the stream's
// worker and the producers of multi-message answers); the lock is held only
// for the map operation.
#pragma once

#include <mutex>
#include <unordered_map>

#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

class localResourceIds {
 public:
  // Records that local stands for global, replacing an earlier entry.
  // Errors: "local id is not local: %q", "global id is local: %q", "non-root
  // resource %q was created for root local ID %q"; the map is then
  // unchanged. A non-root local identifier may stand for a root.
  [[nodiscard]] kxerr::Error Set(model::ResourceID local, model::ResourceID global);
  // A non-local identifier (0 included) unchanged; a local one's persistent
  // identifier, or "cannot find resource by local TX ID: %q".
  kx::Result<model::ResourceID> Get(model::ResourceID id);
  // Removes the entry of id, if any.
  void Delete(model::ResourceID id);

 private:
  struct Hash {
    size_t operator()(model::ResourceID id) const noexcept { return std::hash<uint64_t>()(id.Uint64()); }
  };
  // REQUIRES: mu_ held.
  kx::Result<model::ResourceID> getByLocal(model::ResourceID local);

  std::mutex mu_;
  std::unordered_map<model::ResourceID, model::ResourceID, Hash> locals_to_globals_;  // guarded by mu_
};

}  // namespace orvane::core::apiserver
