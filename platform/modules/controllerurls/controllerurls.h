// The aliases and URLs that controllers publish: a controller type owns a
// list of aliases (table 0x7401) and each alias names one URL (table 0x7501).
// Aliases form one name space over all controllers. The registry keeps no
// state of its own: every call works through the storage transaction it is
// given, so its records obey that transaction's isolation and conflicts.
//
// Thread safety: a Registry has no state and may be shared by every thread.
#pragma once

#include <map>

#include "platform/db/storage.h"
#include "platform/model/controller.h"
#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::controllerurls {

using AliasURLs = std::map<model::ControllerAlias, model::ControllerURL>;

class Registry {
 public:
  // Replaces everything controllerType had by urls. An alias stored for any
  // controller (other than the one being replaced) fails with db::ErrKeyExists.
  // A failure leaves part of the work done in tx: the caller discards it.
  [[nodiscard]] kxerr::Error WriteAliasesAndURLs(db::LLTx& tx, const model::ControllerType& controllerType,
                                                 const AliasURLs& urls) const;
  // Removes the type's alias list and every alias record it names; a type
  // that never wrote any succeeds and changes nothing.
  [[nodiscard]] kxerr::Error RemoveAliasesAndURLs(db::LLTx& tx, const model::ControllerType& controllerType) const;
  // The URL of alias for resource rid: a gRPC URL (or one that does not
  // parse) as stored; otherwise the stored URL with "resources/<rid as an
  // unsigned decimal>" appended to its cleaned path. A missing alias fails
  // with db::ErrKeyNotFound.
  kx::Result<model::ControllerURL> GetURL(db::LLTx& tx, const kxlog::Logger& logger,
                                          const model::ControllerAlias& alias, model::ResourceID rid) const;
  void Stop() const {}

 private:
  [[nodiscard]] kxerr::Error addNewAliasesAndURLs(db::LLTx& tx, const model::ControllerType& controllerType,
                                                  const AliasURLs& urls) const;
};

}  // namespace orvane::modules::controllerurls
