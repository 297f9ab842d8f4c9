// Working directory fill requests: a request names a working directory, a
// list of fill rules (directories, blobs, values, literal content and zip
// archives to put at paths in it), a map of named blobs and a map of named
// data values. The main data manager turns a storage-independent request into
// a per-storage one; the storage controller reads that and applies the rules
// in order. Every reader validates the rules.
//
// Includes the JSON record coder: only code that codes kind records
// includes this header.
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values.
#pragma once

#include <cstdint>
#include <map>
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
using txCreateWorkdirFillStorage = qxapi::ITx;

// The archive format of an "archive" rule; only "zip" is supported.
using ArchiveType = std::string;

// Where one entry of an archive goes.
struct ArchiveExtractRule {
  std::string src_path;     // "srcPath"
  std::string dst_path;     // "dstPath"
  uint32_t file_perms = 0;  // "filePerms", left out when 0
  uint32_t dir_perms = 0;   // "dirPerms", left out when 0
  friend bool operator==(const ArchiveExtractRule&, const ArchiveExtractRule&) = default;
};

struct PutArchiveRuleOptions {
  std::string ArchiveType;                                       // "archiveType"
  std::optional<std::vector<ArchiveExtractRule>> ExtractRules;  // "extractRules"

  // The archive type ("zip" exactly), then each extract rule, numbered from
  // 0: an empty or repeated "srcPath", an empty or repeated "dstPath".
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const PutArchiveRuleOptions&, const PutArchiveRuleOptions&) = default;
};

struct PutContentRuleOptions {
  std::optional<std::vector<uint8_t>> Content;  // "content": Base64, null when absent

  // Never fails: empty content is allowed.
  [[nodiscard]] kxerr::Error Validate() const { return {}; }
  friend bool operator==(const PutContentRuleOptions&, const PutContentRuleOptions&) = default;
};

// Neither option is checked here, nor used by the storage controller.
struct PutFileRuleOptions {
  bool CopyOptional = false;  // "copyOptional"
  std::string FileExtension;  // "fileExtension"

  [[nodiscard]] kxerr::Error Validate() const { return {}; }
  friend bool operator==(const PutFileRuleOptions&, const PutFileRuleOptions&) = default;
};

struct PutValueRuleOptions {
  std::string ValueKey;  // "valueKey": the value's name in the data map

  // "'valueKey' cannot be empty for value rules" when it is.
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const PutValueRuleOptions&, const PutValueRuleOptions&) = default;
};

// One rule: what to put at Path ("dir", "file", "value", "content" or
// "archive"). The option records' keys stand in the rule's own JSON object.
struct WorkdirFillRule : PutArchiveRuleOptions,
                         PutContentRuleOptions,
                         PutFileRuleOptions,
                         PutValueRuleOptions {
  std::string Path;          // "path": relative to the working directory root
  std::string Type;          // "type"
  uint32_t Permissions = 0;  // "permissions", left out when 0
  std::string PathKey;       // "pathKey", left out when empty: names Path for the users
  std::string BlobKey;       // "blobKey": the blob's name in the blob map

  // Every problem of the rule, one per line. ".." is not looked for: the
  // storage controller keeps every path inside the working directory.
  [[nodiscard]] kxerr::Error Validate() const;
  friend bool operator==(const WorkdirFillRule&, const WorkdirFillRule&) = default;
};

qxapi::JsonFieldList<ArchiveExtractRule> JsonFields(const ArchiveExtractRule*);
qxapi::JsonFieldList<PutArchiveRuleOptions> JsonFields(const PutArchiveRuleOptions*);
qxapi::JsonFieldList<PutContentRuleOptions> JsonFields(const PutContentRuleOptions*);
qxapi::JsonFieldList<PutFileRuleOptions> JsonFields(const PutFileRuleOptions*);
qxapi::JsonFieldList<PutValueRuleOptions> JsonFields(const PutValueRuleOptions*);
qxapi::JsonFieldList<WorkdirFillRule> JsonFields(const WorkdirFillRule*);

// The rules resource: its data is the JSON array of the rules.
struct WorkdirFillRulesV1 {
  qxapi::ResourceID id;
  std::vector<WorkdirFillRule> Rules;

  qxapi::ResourceID ID() const { return id; }
  const qxapi::ResourceType& Type() const;
};

// The array parsed into Rules, id 0; a JSON error is returned unchanged.
kx::Result<WorkdirFillRulesV1> UnmarshalWorkdirFillRulesV1(std::string_view data);

// The rules resource, its type checked exactly; errors wrapped "cannot get
// check and parse type %q, id %q", a parse failure permanent.
kx::Result<RecordView<WorkdirFillRulesV1, qxapi::ResourceInfo>>
GetWorkdirFillRulesV1(qxapi::IResourceRead& tx, qxapi::ResourceID rulesID);

// A storage-independent fill request.
struct WorkdirFillV1 {
  qxapi::ResourceID id;
  WorkdirV1 Workdir;
  std::map<std::string, qxapi::ResourceID> Blobs;
  std::map<std::string, qxapi::ResourceID> Data;
  WorkdirFillRulesV1 Rules;

  qxapi::FieldID WorkdirOutFieldID() const { return id.FieldID("workdirOut"); }
  // Every problem, one per line: a storage place that is not empty but has
  // no location, then per rule a repeated path and the rule's own problems.
  [[nodiscard]] kxerr::Error Validate() const;
};

// A per-storage fill request.
struct WorkdirFillStorageV1 {
  qxapi::ResourceID id;
  qxapi::ResourceType rType;
  WorkdirV1 Workdir;
  std::map<std::string, qxapi::ResourceID> Blobs;
  std::map<std::string, qxapi::ResourceID> Data;
  WorkdirFillRulesV1 Rules;

  qxapi::ResourceID ID() const { return id; }
  const qxapi::ResourceType& Type() const { return rType; }
  qxapi::FieldID BlobsFieldID() const { return id.FieldID("blobsIn"); }
  qxapi::FieldID DataFieldID() const { return id.FieldID("dataIn"); }
  qxapi::FieldID WorkdirOutFieldID() const { return id.FieldID("workdirOut"); }
  // As WorkdirFillV1::Validate.
  [[nodiscard]] kxerr::Error Validate() const;
};

// "WorkdirFill/<storage>" "1", with the five fields of "WorkdirFill".
qxapi::ResourceType WorkdirFillStorageV1Type(std::string_view storageID);
qxapi::ResourceSchema WorkdirFillStorageV1Schema(std::string_view storageID);

// The readers: the resource (r when its fields are loaded; its type is not
// compared), the required inputs "workdirIn", "rules", "blobsIn" and
// "dataIn", then Validate. A validation failure is permanent and comes with
// the filled record, any other failure with the record as far as it was
// read. Errors are wrapped "failed to read workdir fill settings from %q"
// (the id).
Partial<RecordView<WorkdirFillV1, qxapi::StructuralResource>> GetWorkdirFillV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);
Partial<RecordView<WorkdirFillStorageV1, qxapi::StructuralResource>>
GetWorkdirFillStorageV1(qxapi::IResourceRead& tx, qxapi::ResourceID rID,
                        const std::optional<qxapi::StructuralResource>& r);

// Validates the location of wd first (the rules are checked when the request
// is read): on failure nothing is queued. Then an ephemeral request without
// data, "workdirIn" and "rules" set when their ids are not 0, and a new
// locked map for each of blobs and data that is given (empty ones too).
// Errors are wrapped "cannot create workdir fill request resource".
kx::Result<WorkdirFillStorageV1> CreateWorkdirFillStorageV1(
    txCreateWorkdirFillStorage& tx, std::string_view storageID, const WorkdirV1& wd,
    const std::optional<std::map<std::string, qxapi::ResourceID>>& blobs,
    const std::optional<std::map<std::string, qxapi::ResourceID>>& data,
    const WorkdirFillRulesV1& rules);

}  // namespace orvane::kinds
