// Listing kinds: the singleton "LSProvider" lists, through one dynamic field
// "storage/<id>" per storage, the "LS/<id>" value resource that stands for
// the listing of that storage. The main data manager keeps the provider's
// fields in step with its storages; clients find the provider and, through
// it, the storage whose listing the storage controller serves.
//
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction views of the listing kinds.
using txCreateLsProviderV1 = qxapi::ITx;
using txGetLsProviderV1 = qxapi::IResourceRead;
using txCreateLsStorageV1 = qxapi::ITx;

// The listing resource of one storage.
struct LsStorageV1 {
  qxapi::ResourceID id;
  std::string StorageID;

  qxapi::ResourceID ID() const { return id; }
  friend bool operator==(const LsStorageV1&, const LsStorageV1&) = default;
};

struct LsProviderV1 {
  qxapi::ResourceID id;
  std::vector<LsStorageV1> Storages;

  qxapi::ResourceID ID() const { return id; }

  // The provider's field "storage/<storageID>". REQUIRES: id is not 0.
  qxapi::FieldID StorageFieldID(std::string_view storageID) const;
};

// "LS/<storage>" "1".
qxapi::ResourceType LsStorageV1Type(std::string_view storageID);

// Takes the provider (the one singleton of its type, created when missing)
// and queues a dynamic field per storage, in order, set to the storage's
// resource. A storage without id stops the loop with "storage %q (%d) was
// not saved to platform (empty resource ID)" (its position from 0); the
// fields of the earlier storages stay queued. Errors are wrapped "failed to
// create LsProvider resource".
kx::Result<LsProviderV1> CreateLsProviderV1(txCreateLsProviderV1& tx, const std::vector<LsStorageV1>& storages);
// The provider with its storages; no provider, without error, when there is
// none. Errors are wrapped "cannot read LsProvider resource state".
kx::Result<std::optional<LsProviderV1>> FindLsProviderV1(txGetLsProviderV1& tx);
// The storages of a provider read with its fields, in no fixed order; an
// unset field gives an entry with id 0. The type must be "LSProvider":"1".
kx::Result<LsProviderV1> ReadLsProviderV1(txGetLsProviderV1& tx, const qxapi::StructuralResource& r);
// The value resource of the storage, shared by everyone who asks for it. An
// empty storage id fails permanently with "empty StorageID". Errors are
// wrapped "failed to create %s resource" (the type).
kx::Result<LsStorageV1> CreateLsStorageV1(txCreateLsStorageV1& tx, std::string_view storageID);

}  // namespace orvane::kinds
