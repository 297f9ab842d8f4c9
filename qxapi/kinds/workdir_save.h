// Working directory save requests: after a command ran, each save rule names
// a file, a file's content or a set of paths in the working directory and
// the key under which the result is published (blobs by key, values by key).
// The main data manager turns a storage-independent request into a
// per-storage one; the storage controller reads that and applies the rules.
// Every reader validates the rules.
//
// Includes the JSON record coder: only code that codes kind records
// includes this header.
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/kinds/results.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction view of the per-storage request's creator.
using txCreateWorkdirSaveStorage = qxapi::ITx;

struct SaveFileRuleOptions {
  std::string FilePath;            // "filePath": one file, relative to the root
  uint64_t FileMaxIndexSpeed = 0;  // "fileMaxIndexSpeed": handed to the blob index request

  // An empty or absolute "filePath"; the speed is not examined.
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const SaveFileRuleOptions&, const SaveFileRuleOptions&) = default;
};

struct SaveContentRuleOptions {
  std::string ContentPath;  // "contentPath": the file whose content is saved

  // An empty or absolute "contentPath".
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const SaveContentRuleOptions&, const SaveContentRuleOptions&) = default;
};

struct SaveArchiveRuleOptions {
  std::string ArchiveType;                                // "archiveType"
  std::optional<std::vector<std::string>> ArchivePaths;  // "archivePaths"

  // An empty "archiveType" (its value is not examined otherwise), no paths,
  // empty paths (once), and one problem listing every absolute path.
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const SaveArchiveRuleOptions&, const SaveArchiveRuleOptions&) = default;
};

// One rule: what to take ("file", "content" or "archive") and the key it is
// published under. The option records' keys stand in the rule's own JSON
// object; no key is left out when empty.
struct WorkdirSaveRule : SaveFileRuleOptions, SaveContentRuleOptions, SaveArchiveRuleOptions {
  std::string Key;   // "blobKey"
  std::string Type;  // "type"

  // "content" rules publish values; the others blobs: their keys are two
  // separate name spaces.
  bool IsContent() const { return Type == "content"; }
  // The result of the first step that applies: an empty key alone, else the
  // options of the rule's type, else the unknown type.
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const WorkdirSaveRule&, const WorkdirSaveRule&) = default;
};

qxapi::JsonFieldList<SaveFileRuleOptions> JsonFields(const SaveFileRuleOptions*);
qxapi::JsonFieldList<SaveContentRuleOptions> JsonFields(const SaveContentRuleOptions*);
qxapi::JsonFieldList<SaveArchiveRuleOptions> JsonFields(const SaveArchiveRuleOptions*);
qxapi::JsonFieldList<WorkdirSaveRule> JsonFields(const WorkdirSaveRule*);

// The rules resource: its data is the JSON array of the rules.
struct WorkdirSaveRulesV1 {
  qxapi::ResourceID id;
  std::vector<WorkdirSaveRule> Rules;

  qxapi::ResourceID ID() const { return id; }
  const qxapi::ResourceType& Type() const;
};

// The array parsed into Rules, id 0; a JSON error is returned unchanged.
kx::Result<WorkdirSaveRulesV1> UnmarshalWorkdirSaveRulesV1(std::string_view data);

// The rules resource, its type checked exactly; errors wrapped "cannot get
// check and parse type %q, id %q", a parse failure permanent.
kx::Result<RecordView<WorkdirSaveRulesV1, qxapi::ResourceInfo>>
GetWorkdirSaveRulesV1(qxapi::IResourceRead& tx, qxapi::ResourceID rulesID);

// What both save request kinds hold.
struct WorkdirSaveRequest {
  qxapi::ResourceID id;
  qxapi::ResourceType rType;
  WorkdirV1 Workdir;
  WorkdirSaveRulesV1 Rules;

  qxapi::FieldID ProgressFieldID() const { return id.FieldID("progress"); }
  qxapi::FieldID BlobsOutFieldID() const { return id.FieldID("blobsOut"); }
  qxapi::FieldID DataOutFieldID() const { return id.FieldID("dataOut"); }
  qxapi::FieldID WDOutFieldID() const { return id.FieldID("workdirOut"); }
  // Every problem, one per line, as a permanent error: no location, no
  // rules, then per rule a key repeated in its name space and the rule's
  // own problems.
  [[nodiscard]] kxerr::Error Validate() const;
};

struct WorkdirSaveV1 : WorkdirSaveRequest {};
struct WorkdirSaveStorageV1 : WorkdirSaveRequest {};

// "WorkdirSave/<storage>" "1", with the six fields of "WorkdirSave".
qxapi::ResourceType WorkdirSaveStorageV1Type(std::string_view storageID);
qxapi::ResourceSchema WorkdirSaveStorageV1Schema(std::string_view storageID);

// The readers: the resource (r when its fields are loaded; its type is
// neither compared nor kept), the required inputs "workdirIn" and "rules",
// then Validate. A validation failure comes with the filled record, any
// other failure with the record as far as it was read. Errors are wrapped
// "failed to read workdir save settings from %q" (the id).
Partial<RecordView<WorkdirSaveV1, qxapi::StructuralResource>> GetWorkdirSaveV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);
Partial<RecordView<WorkdirSaveStorageV1, qxapi::StructuralResource>>
GetWorkdirSaveStorageV1(qxapi::IResourceRead& tx, qxapi::ResourceID rID,
                        const std::optional<qxapi::StructuralResource>& r);

// An ephemeral request without data, "workdirIn" set to wd's id (always),
// "rules" when its id is not 0. No validation. Errors are wrapped "failed
// create %q resource".
kx::Result<WorkdirSaveStorageV1> CreateWorkdirSaveStorageV1(
    txCreateWorkdirSaveStorage& tx, std::string_view storageID, const WorkdirV1& wd,
    const WorkdirSaveRulesV1& rules);

}  // namespace orvane::kinds
