// The switch of a blob's current copy, its incarnation, to another storage:
// the dynamic field "incarnation/<storage>" of the blob, behind a dummy that
// holds the copy. A blob has one such field at a time.
//
// Thread safety: as the transaction it is given.
#pragma once

#include <string_view>

#include "qxapi/kinds/blob.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/tx_views.h"

namespace orvane::datactl::shared {

// Points the blob's incarnation at ref in storageID: the field of the storage
// that held it so far is removed (reset instead when it is this storage), and
// the field of storageID is created and set through a new dummy. Everything
// is queued in tx and takes effect when the caller commits; problems come back
// from the commit.
void ReplaceIncarnation(qxapi::ITx& tx, std::string_view storageID, const qxapi::Reference& ref,
                        const kinds::BlobV1& blob);

}  // namespace orvane::datactl::shared
