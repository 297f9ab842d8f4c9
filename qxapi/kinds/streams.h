// Stream kinds: a "CreateStream" request (version 2) names a working
// directory and a file in it; the main data manager answers it with an
// ephemeral "StreamWorkdir/<storage>" in the working directory's storage,
// which the storage controller reads to find the file it streams. A
// "StreamManager" (version 2) takes a downloadable resource as input.
//
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qxapi/kinds/results.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction views of the stream kinds.
using txGetCreateStreamV2 = qxapi::IResourceRead;
using txGetStreamManagerV2 = qxapi::IResourceRead;
using txCreateStreamWorkdirV1 = qxapi::ITx;
using txGetStreamWorkdirV1 = qxapi::IResourceOps;

struct CreateStreamV2 {
  qxapi::ResourceID id;
  WorkdirV1 WD;
  std::string FilePath;
};

struct StreamManagerV2 {
  qxapi::ResourceID id;
  qxapi::ResourceID dl_id;  // the resource in "downloadable"
};

struct StreamWorkdirV1 {
  qxapi::ResourceID id;
  std::string StorageID;
  WorkdirV1 Workdir;
  std::string FilePath;
};

// "StreamWorkdir/<storage>" "1": inputs "workdir" and "filePath".
qxapi::ResourceType StreamWorkdirV1Type(std::string_view storageID);
qxapi::ResourceSchema StreamWorkdirV1Schema(std::string_view storageID);

// A "CreateStream":"2" (exact type, a permanent error otherwise) with its
// optional "filePath" (a JSON string value) and "workdir", and the view it
// was read from. Errors are wrapped "failed to get %q resource".
kx::Result<RecordView<CreateStreamV2, qxapi::StructuralResource>> GetCreateStreamV2(
    txGetCreateStreamV2& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& rInfo);
// A "StreamManager":"2" (exact type) with its required "downloadable".
// Errors are wrapped "failed to get %q %q" (type, id).
kx::Result<RecordView<StreamManagerV2, qxapi::StructuralResource>> GetStreamManagerV2(
    txGetStreamManagerV2& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo);
// Queues the ephemeral stream; "workdir" is set when wd has an id and
// "filePath" (a new JSON string value) when filePath is not empty. Errors
// are wrapped "failed to create %q resource".
kx::Result<StreamWorkdirV1> CreateStreamWorkdirV1(txCreateStreamWorkdirV1& tx, std::string_view storageID,
                                                  const WorkdirV1& workdir, std::string_view filePath);
// Any type named "StreamWorkdir/<storage>" (the version is not checked;
// another name is an ordinary error). Its working directory must lie in that
// storage: otherwise the permanent "workdir in stream %q is not from storage
// %q (WD storage ID is %q)". Errors are wrapped "cannot get workdir stream
// %q".
kx::Result<RecordView<StreamWorkdirV1, qxapi::StructuralResource>> GetStreamWorkdirV1(
    txGetStreamWorkdirV1& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo);

}  // namespace orvane::kinds
