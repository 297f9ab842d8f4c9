/*
 * Codes, checks, creates and reads the requests that save results out of a working directory.
 * Rules travel as a JSON array in a resource of their own, and a request refers to that resource
 * and to the working directory through its input fields. Both readers run through getSave, which
 * loads the request, follows "workdirIn" and then "rules", and validates the assembled record
 * last. Creation only sets the fields, so bad rules come to light when the request is read.
 */
#include "qxapi/kinds/workdir_save.h"

#include <set>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/workdir_rules.h"
#include "qxapi/qxapi/readers.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

qxapi::JsonFieldList<SaveFileRuleOptions> JsonFields(const SaveFileRuleOptions*) {
  using R = SaveFileRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::FilePath, "filePath"),
                                qxapi::JsonField(&R::FileMaxIndexSpeed, "fileMaxIndexSpeed"));
}

qxapi::JsonFieldList<SaveContentRuleOptions> JsonFields(const SaveContentRuleOptions*) {
  using R = SaveContentRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::ContentPath, "contentPath"));
}

qxapi::JsonFieldList<SaveArchiveRuleOptions> JsonFields(const SaveArchiveRuleOptions*) {
  using R = SaveArchiveRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::ArchiveType, "archiveType"),
                                qxapi::JsonField(&R::ArchivePaths, "archivePaths"));
}

// The order of this list is the order of the keys in the JSON: "blobKey" and "type" first, then
// the file, content and archive options. The embedded options share one object with the rule, so
// their key names must stay distinct.
qxapi::JsonFieldList<WorkdirSaveRule> JsonFields(const WorkdirSaveRule*) {
  using R = WorkdirSaveRule;
  return qxapi::JsonFieldsOf<R>(
      qxapi::JsonField(&R::Key, "blobKey"), qxapi::JsonField(&R::Type, "type"),
      qxapi::JsonEmbed<R, SaveFileRuleOptions>(), qxapi::JsonEmbed<R, SaveContentRuleOptions>(),
      qxapi::JsonEmbed<R, SaveArchiveRuleOptions>());
}

kxerr::Error SaveFileRuleOptions::Validate() const {
  detail::Problems problems;
  if (FilePath.empty()) problems.Add(kxerr::New("'filePath' cannot be empty in save file rules"));
  // An empty path cannot start with a slash, so at most one of the two problems is reported.
  if (FilePath.starts_with('/')) {
    problems.Add(kxerr::Newf("'filePath' cannot be absolute in save file rules: {}",
                             kxfmt::Quote(FilePath)));
  }
  return problems.Joined();
}

kxerr::Error SaveContentRuleOptions::Validate() const {
  detail::Problems problems;
  if (ContentPath.empty()) {
    problems.Add(kxerr::New("'contentPath' cannot be empty in save content rules"));
  }
  if (ContentPath.starts_with('/')) {
    problems.Add(kxerr::Newf("'contentPath' cannot be absolute in save content rules: {}",
                             kxfmt::Quote(ContentPath)));
  }
  return problems.Joined();
}

kxerr::Error SaveArchiveRuleOptions::Validate() const {
  detail::Problems problems;
  if (ArchiveType.empty()) {
    problems.Add(kxerr::New("'archiveType' cannot be empty in save archive rules"));
  }
  // An unset list is treated like an empty one. The conditional yields a temporary vector, which
  // the const reference keeps alive until the method ends.
  const auto& paths = ArchivePaths ? *ArchivePaths : std::vector<std::string>();
  if (paths.empty()) problems.Add(kxerr::New("empty 'archivePaths' makes save archive rule useless"));
  bool anyEmpty = false;
  std::string absolute;
  // Collects first and reports after the loop, so that many bad paths make at most two problems.
  // For "a", "", "/x", "", "/y" the empty paths give one problem, and the absolute ones are
  // gathered as "/x", line feed, tab, "/y".
  for (const std::string& p : paths) {
    anyEmpty = anyEmpty || p.empty();
    if (p.starts_with('/')) absolute += (absolute.empty() ? "" : "\n\t") + p;
  }
  if (anyEmpty) problems.Add(kxerr::New("empty paths in 'archivePaths' are not allowed"));
  if (!absolute.empty()) {
    problems.Add(kxerr::Newf("all paths in 'archivePaths' must be relative:\n\t{}", absolute));
  }
  return problems.Joined();
}

kxerr::Error WorkdirSaveRule::Validate() const {
  // Returns at once, so a rule without a key is not checked for its type or paths as well.
  if (Key.empty()) return kxerr::New("'blobKey' is required for workdir save rule");
  if (Type == "file") return SaveFileRuleOptions::Validate();
  if (Type == "archive") return SaveArchiveRuleOptions::Validate();
  if (Type == "content") return SaveContentRuleOptions::Validate();
  return kxerr::Newf("unknown workdir save rule type {}", kxfmt::Quote(Type));
}

const qxapi::ResourceType& WorkdirSaveRulesV1::Type() const { return WorkdirSaveRulesV1Type; }

kx::Result<WorkdirSaveRulesV1> UnmarshalWorkdirSaveRulesV1(std::string_view data) {
  WorkdirSaveRulesV1 out;
  if (kxerr::Error err = qxapi::DecodeJson(data, out.Rules)) return kx::Err(err);
  return out;
}

kx::Result<RecordView<WorkdirSaveRulesV1, qxapi::ResourceInfo>>
GetWorkdirSaveRulesV1(qxapi::IResourceRead& tx, qxapi::ResourceID rulesID) {
  auto got =
      qxapi::GetCheckParse(tx, rulesID, WorkdirSaveRulesV1Type, false, UnmarshalWorkdirSaveRulesV1);
  if (!got) return kx::Err(got.error());
  // The parser sees only the data and leaves the id 0; it is filled in here so that the record can
  // be referred to by later requests.
  got->record.id = rulesID;
  return RecordView<WorkdirSaveRulesV1, qxapi::ResourceInfo>{std::move(got->record), std::move(got->view)};
}

kxerr::Error WorkdirSaveRequest::Validate() const {
  detail::Problems problems;
  if (Workdir.Storage.Location.empty()) {
    problems.Add(kxerr::New("workdir location is empty, cannot save files from nowhere"));
  }
  if (Rules.Rules.empty()) {
    problems.Add(kxerr::New("list of save rules is empty, WorkdirSave action is useless"));
  }
  std::set<std::string> blobKeys, contentKeys;
  for (const WorkdirSaveRule& rule : Rules.Rules) {
    // A file and a content rule may both use the key "out", while a file and an archive rule may
    // not. Rules of an unknown type are counted with the blobs.
    std::set<std::string>& keys = rule.IsContent() ? contentKeys : blobKeys;
    // The repeat is reported before the rule's own problems, and empty keys take part too: a
    // second blob rule without a key is reported as a duplicate of "" and then for the missing
    // key.
    if (!keys.insert(rule.Key).second) {
      problems.Add(
          kxerr::Newf("duplicate target key {} in workdir save rules", kxfmt::Quote(rule.Key)));
    }
    // A rule with several problems adds them as one error that already holds several lines;
    // joining keeps them in order.
    problems.Add(rule.Validate());
  }
  // Relies on a missing error staying no error when it is made permanent; otherwise valid requests
  // would fail.
  return qxapi::NewPermanentError(problems.Joined());
}

qxapi::ResourceType WorkdirSaveStorageV1Type(std::string_view storageID) {
  return PerIDType(kWorkdirSaveStorageBase, storageID, "1");
}

qxapi::ResourceSchema WorkdirSaveStorageV1Schema(std::string_view storageID) {
  // Takes the fields from the storage-independent schema, so a field added there also appears in
  // each per-storage kind.
  return qxapi::NewResourceSchema(WorkdirSaveStorageV1Type(storageID), WorkdirSaveV1Schema->Fields);
}

namespace {

template <class Request>
Partial<RecordView<Request, qxapi::StructuralResource>> getSave(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given) {
  using Answer = Partial<RecordView<Request, qxapi::StructuralResource>>;
  Request out;
  std::optional<qxapi::StructuralResource> r;
  kxerr::Error err;
  auto full = loadResourceFields(tx, rID, given);
  // If loading fails, the answer still carries the resource the caller passed in, or none if there
  // was none.
  r = full ? std::move(*full) : given;
  if (!full) err = full.error();
  // Captures by reference, so each failure copies the record as it stands at that moment: a
  // missing "rules" field still returns the working directory read before it.
  auto fail = [&](const kxerr::Error& e) {
    return Answer{{out, r},
                  kxerr::Wrapf(e, "failed to read workdir save settings from {}",
                               kxfmt::Quote(rID.String()))};
  };
  if (err) return fail(err);
  out.id = rID;
  const qxapi::StructuralResource& res = *r;
  auto input = [&res](std::string_view n) { return res.GetInput(n); };
  auto wdID = getFieldValue(tx, input, "workdirIn");
  if (!wdID) return fail(wdID.error());
  auto wd = GetWorkdirV1(tx, *wdID);
  if (!wd) return fail(wd.error());
  out.Workdir = std::move(wd->record);
  auto rulesID = getFieldValue(tx, input, "rules");
  if (!rulesID) return fail(rulesID.error());
  auto rules = GetWorkdirSaveRulesV1(tx, *rulesID);
  if (!rules) return fail(rules.error());
  out.Rules = std::move(rules->record);
  // Runs after both inputs are stored, which is why a caller can inspect the refused rules in the
  // returned record.
  if (auto verr = out.Validate()) return fail(verr);
  return Answer{{std::move(out), std::move(r)}, {}};
}

}  // namespace

Partial<RecordView<WorkdirSaveV1, qxapi::StructuralResource>> GetWorkdirSaveV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getSave<WorkdirSaveV1>(tx, rID, r);
}

Partial<RecordView<WorkdirSaveStorageV1, qxapi::StructuralResource>>
GetWorkdirSaveStorageV1(qxapi::IResourceRead& tx, qxapi::ResourceID rID,
                        const std::optional<qxapi::StructuralResource>& r) {
  return getSave<WorkdirSaveStorageV1>(tx, rID, r);
}

kx::Result<WorkdirSaveStorageV1> CreateWorkdirSaveStorageV1(
    txCreateWorkdirSaveStorage& tx, std::string_view storageID, const WorkdirV1& wd,
    const WorkdirSaveRulesV1& rules) {
  WorkdirSaveStorageV1 out;
  out.rType = WorkdirSaveStorageV1Type(storageID);
  out.Workdir = wd;
  const qxapi::ResourceID local = tx.CreateEphemeral(out.rType, {});
  tx.SetFieldToResource(local.FieldID("workdirIn"), wd.id);
  // Without a rules id the field stays unset and the returned record has no rules. Reading such a
  // request then fails on the empty "rules" field.
  if (!rules.id.IsEmpty()) {
    tx.SetFieldToResource(local.FieldID("rules"), rules.id);
    out.Rules = rules;
  }
  auto id = tx.ToPersistentID(local);
  if (!id) {
    return kx::Err(kxerr::Wrapf(id.error(), "failed create {} resource", kxfmt::Quote(out.rType.String())));
  }
  out.id = *id;
  return out;
}

}  // namespace orvane::kinds
