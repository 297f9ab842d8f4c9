// The resource schemas that a storage controller declares for one storage:
// the storage-space request and the storage's own kinds of working
// directories, blob indexing, uploads and streams.
//
// Thread safety: pure.
#pragma once

#include <string_view>
#include <vector>

#include "qxapi/qxapi/schema.h"

namespace orvane::datactl::shared {

// In this order: the storage-space request ("StorageSpaceRequest/<id>", or
// the bare type for an empty id), working-directory creation 1 and 2, fill,
// save, blob index, blob upload and working-directory stream.
std::vector<qxapi::ResourceSchema> StorageSchemas(std::string_view storageID);

}  // namespace orvane::datactl::shared
