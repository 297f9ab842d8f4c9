/*
 * Builds the schema list for one storage by passing the same id to each kind's schema function; it
 * keeps no state between calls.
 */
#include "controllers/datactl/shared/schemas.h"

#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/streams.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/kinds/workdir_save.h"

namespace orvane::datactl::shared {

std::vector<qxapi::ResourceSchema> StorageSchemas(std::string_view storageID) {
  // The header documents this sequence, so adding or moving an entry means changing its comment
  // too.
  return {
      kinds::StorageSpaceRequestV1Schema(storageID),
      kinds::WorkdirCreateStorageV1Schema(storageID),
      kinds::WorkdirCreateStorageV2Schema(storageID),
      kinds::WorkdirFillStorageV1Schema(storageID),
      kinds::WorkdirSaveStorageV1Schema(storageID),
      kinds::BlobIndexV1Schema(storageID),
      kinds::StorageBlobUploadV1Schema(storageID),
      kinds::StreamWorkdirV1Schema(storageID),
  };
}

}  // namespace orvane::datactl::shared
