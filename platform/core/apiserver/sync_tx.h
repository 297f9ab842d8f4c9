// The transaction handle of one transaction stream: its engine transaction
// and its map of client-local identifiers. Every request handler receives
// it.
//
// Thread safety: used by the stream's worker; the producers of
// multi-message answers touch it only while the worker waits for them.
#pragma once

#include <memory>

#include "platform/core/apiserver/local_ids.h"
#include "platform/core/transaction/itx/itx.h"

namespace orvane::core::apiserver {

struct syncTx {
  std::unique_ptr<transaction::itx::Tx> t;
  localResourceIds lids;
};

}  // namespace orvane::core::apiserver
