#include "qxapi/kinds/workdir_fill.h"

#include <set>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/workdir_rules.h"
#include "qxapi/qxapi/readers.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

qxapi::JsonFieldList<ArchiveExtractRule> JsonFields(const ArchiveExtractRule*) {
  using R = ArchiveExtractRule;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::src_path, "srcPath"),
                                qxapi::JsonField(&R::dst_path, "dstPath"),
                                qxapi::JsonField(&R::file_perms, "filePerms,omitempty"),
                                qxapi::JsonField(&R::dir_perms, "dirPerms,omitempty"));
}

qxapi::JsonFieldList<PutArchiveRuleOptions> JsonFields(const PutArchiveRuleOptions*) {
  using R = PutArchiveRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::ArchiveType, "archiveType"),
                                qxapi::JsonField(&R::ExtractRules, "extractRules"));
}

qxapi::JsonFieldList<PutContentRuleOptions> JsonFields(const PutContentRuleOptions*) {
  using R = PutContentRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Content, "content"));
}

qxapi::JsonFieldList<PutFileRuleOptions> JsonFields(const PutFileRuleOptions*) {
  using R = PutFileRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::CopyOptional, "copyOptional"),
                                qxapi::JsonField(&R::FileExtension, "fileExtension"));
}

qxapi::JsonFieldList<PutValueRuleOptions> JsonFields(const PutValueRuleOptions*) {
  using R = PutValueRuleOptions;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::ValueKey, "valueKey"));
}

qxapi::JsonFieldList<WorkdirFillRule> JsonFields(const WorkdirFillRule*) {
  using R = WorkdirFillRule;
  return qxapi::JsonFieldsOf<R>(
      qxapi::JsonField(&R::Path, "path"), qxapi::JsonField(&R::Type, "type"),
      qxapi::JsonField(&R::Permissions, "permissions,omitempty"),
      qxapi::JsonField(&R::PathKey, "pathKey,omitempty"), qxapi::JsonField(&R::BlobKey, "blobKey"),
      qxapi::JsonEmbed<R, PutArchiveRuleOptions>(), qxapi::JsonEmbed<R, PutContentRuleOptions>(),
      qxapi::JsonEmbed<R, PutFileRuleOptions>(), qxapi::JsonEmbed<R, PutValueRuleOptions>());
}

namespace {

constexpr std::string_view kArchiveRule = "archive";

kxerr::Error validateBlobKey(const WorkdirFillRule& rule) {
  if (!rule.BlobKey.empty()) return {};
  return kxerr::Newf("'blobKey' cannot be empty for {} rule", kxfmt::Quote(rule.Type));
}

// The steps shared by both request records.
kxerr::Error validateFill(const WorkdirV1& wd, const std::vector<WorkdirFillRule>& rules) {
  detail::Problems problems;
  if (!wd.Storage.IsEmpty() && wd.Storage.Location.empty()) {
    problems.Add(kxerr::New("workdir location is empty. Cannot create files in nowhere"));
  }
  std::set<std::string> paths;
  for (const WorkdirFillRule& rule : rules) {
    if (!paths.insert(rule.Path).second) {
      problems.Add(kxerr::Newf("duplicate target path {} in workdir rules", kxfmt::Quote(rule.Path)));
    }
    problems.Add(rule.Validate());
  }
  return problems.Joined();
}

kxerr::Error wrapRead(const kxerr::Error& err, qxapi::ResourceID rID) {
  return kxerr::Wrapf(err, "failed to read workdir fill settings from {}",
                      kxfmt::Quote(rID.String()));
}

// The reading both request kinds share; out.id and the rest are filled in
// order, so a failure keeps what was read before it.
template <class Request>
Partial<RecordView<Request, qxapi::StructuralResource>> getFill(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given, Request out) {
  using Answer = Partial<RecordView<Request, qxapi::StructuralResource>>;
  std::optional<qxapi::StructuralResource> r;
  kxerr::Error err;
  auto full = loadResourceFields(tx, rID, given);
  r = full ? std::move(*full) : given;
  if (!full) err = full.error();
  if (err) return Answer{{out, r}, wrapRead(err, rID)};
  out.id = rID;
  if constexpr (requires { out.rType; }) out.rType = r->Type();
  const qxapi::StructuralResource& res = *r;
  auto input = [&res](std::string_view n) { return res.GetInput(n); };
  auto fail = [&](const kxerr::Error& e) { return Answer{{out, r}, wrapRead(e, rID)}; };

  auto wdID = getFieldValue(tx, input, "workdirIn");
  if (!wdID) return fail(wdID.error());
  auto wd = GetWorkdirV1(tx, *wdID);
  if (!wd) return fail(wd.error());
  out.Workdir = std::move(wd->record);

  auto rulesID = getFieldValue(tx, input, "rules");
  if (!rulesID) return fail(rulesID.error());
  auto rules = GetWorkdirFillRulesV1(tx, *rulesID);
  if (!rules) return fail(rules.error());
  out.Rules = std::move(rules->record);

  const std::pair<std::string_view, std::map<std::string, qxapi::ResourceID>*> maps[] = {
      {"blobsIn", &out.Blobs}, {"dataIn", &out.Data}};
  const qxapi::ResourceType* mapTypes[] = {&BlobMapV1Type, &BinaryMapV1Type};
  for (size_t i = 0; i < 2; ++i) {
    auto mapID = getFieldValue(tx, input, maps[i].first);
    if (!mapID) return fail(mapID.error());
    auto [m, merr] = GetMap(tx, *mapTypes[i], *mapID);
    if (merr) return fail(merr);
    *maps[i].second = std::move(m.record);  // only the entries are kept
  }
  if (auto verr = out.Validate()) return fail(qxapi::NewPermanentError(verr));
  return Answer{{std::move(out), std::move(r)}, {}};
}

}  // namespace

kxerr::Error PutArchiveRuleOptions::Validate() const {
  detail::Problems problems;
  if (ArchiveType.empty()) {
    problems.Add(kxerr::New("'archiveType' cannot be empty for 'archive' rule"));
  } else if (ArchiveType != "zip") {
    problems.Add(kxerr::Newf("archive type {} is not supported", kxfmt::Quote(ArchiveType)));
  }
  std::set<std::string> srcs, dsts;
  const auto& extract = ExtractRules ? *ExtractRules : std::vector<ArchiveExtractRule>();
  for (size_t i = 0; i < extract.size(); ++i) {
    const ArchiveExtractRule& e = extract[i];
    if (e.src_path.empty()) {
      problems.Add(kxerr::Newf("extract rule {} has empty 'srcPath'", i));
    } else if (!srcs.insert(e.src_path).second) {
      problems.Add(kxerr::Newf("duplicate src path {} (rule {})", kxfmt::Quote(e.src_path), i));
    }
    if (e.dst_path.empty()) {
      problems.Add(kxerr::Newf("extract rule {} has empty 'dstPath'", i));
    } else if (!dsts.insert(e.dst_path).second) {
      problems.Add(kxerr::Newf("duplicate dst path {} (rule {})", kxfmt::Quote(e.dst_path), i));
    }
  }
  return problems.Joined();
}

kxerr::Error PutValueRuleOptions::Validate() const {
  if (!ValueKey.empty()) return {};
  return kxerr::New("'valueKey' cannot be empty for value rules");
}

kxerr::Error WorkdirFillRule::Validate() const {
  detail::Problems problems;
  if (Path.empty()) problems.Add(kxerr::New("'path' is required for workdir rule"));
  if (Path.starts_with('/')) {
    problems.Add(kxerr::New("'path' should be relative to working directory root"));
  }
  if (Permissions == 0 && Type != kArchiveRule) {
    problems.Add(kxerr::Newf("'Permissions' is required for workdir {} rule", kxfmt::Quote(Type)));
  }
  if (Type == kArchiveRule && Permissions != 0) {
    problems.Add(kxerr::Newf("'Permissions' option cannot be used in {} rule", kxfmt::Quote(Type)));
  }
  if (Type == "dir") {
    // a directory needs nothing more
  } else if (Type == "file") {
    problems.Add(validateBlobKey(*this));
    problems.Add(PutFileRuleOptions::Validate());
  } else if (Type == "value") {
    problems.Add(PutValueRuleOptions::Validate());
  } else if (Type == kArchiveRule) {
    problems.Add(validateBlobKey(*this));
    problems.Add(PutArchiveRuleOptions::Validate());
  } else if (Type == "content") {
    problems.Add(PutContentRuleOptions::Validate());
  } else {
    problems.Add(kxerr::Newf("unknown workdir rule type {}", kxfmt::Quote(Type)));
  }
  return problems.Joined();
}

const qxapi::ResourceType& WorkdirFillRulesV1::Type() const { return WorkdirFillRulesV1Type; }

kx::Result<WorkdirFillRulesV1> UnmarshalWorkdirFillRulesV1(std::string_view data) {
  WorkdirFillRulesV1 out;
  if (kxerr::Error err = qxapi::DecodeJson(data, out.Rules)) return kx::Err(err);
  return out;
}

kx::Result<RecordView<WorkdirFillRulesV1, qxapi::ResourceInfo>>
GetWorkdirFillRulesV1(qxapi::IResourceRead& tx, qxapi::ResourceID rulesID) {
  auto got =
      qxapi::GetCheckParse(tx, rulesID, WorkdirFillRulesV1Type, false, UnmarshalWorkdirFillRulesV1);
  if (!got) return kx::Err(got.error());
  got->record.id = rulesID;
  return RecordView<WorkdirFillRulesV1, qxapi::ResourceInfo>{std::move(got->record), std::move(got->view)};
}

kxerr::Error WorkdirFillV1::Validate() const { return validateFill(Workdir, Rules.Rules); }

kxerr::Error WorkdirFillStorageV1::Validate() const { return validateFill(Workdir, Rules.Rules); }

qxapi::ResourceType WorkdirFillStorageV1Type(std::string_view storageID) {
  return PerIDType(kWorkdirFillStorageBase, storageID, "1");
}

qxapi::ResourceSchema WorkdirFillStorageV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(WorkdirFillStorageV1Type(storageID), WorkdirFillV1Schema->Fields);
}

Partial<RecordView<WorkdirFillV1, qxapi::StructuralResource>> GetWorkdirFillV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getFill(tx, rID, r, WorkdirFillV1{});
}

Partial<RecordView<WorkdirFillStorageV1, qxapi::StructuralResource>>
GetWorkdirFillStorageV1(qxapi::IResourceRead& tx, qxapi::ResourceID rID,
                        const std::optional<qxapi::StructuralResource>& r) {
  return getFill(tx, rID, r, WorkdirFillStorageV1{});
}

kx::Result<WorkdirFillStorageV1> CreateWorkdirFillStorageV1(
    txCreateWorkdirFillStorage& tx, std::string_view storageID, const WorkdirV1& wd,
    const std::optional<std::map<std::string, qxapi::ResourceID>>& blobs,
    const std::optional<std::map<std::string, qxapi::ResourceID>>& data,
    const WorkdirFillRulesV1& rules) {
  WorkdirFillStorageV1 out;
  out.rType = WorkdirFillStorageV1Type(storageID);
  out.Workdir = wd;
  if (blobs) out.Blobs = *blobs;
  if (data) out.Data = *data;
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrap(err, "cannot create workdir fill request resource"));
  };
  // The rules are not attached yet: only the location is checked here.
  if (auto err = out.Validate()) return fail(err);
  const qxapi::ResourceID local = tx.CreateEphemeral(out.rType, {});
  if (!wd.id.IsEmpty()) tx.SetFieldToResource(local.FieldID("workdirIn"), wd.id);
  if (!rules.id.IsEmpty()) {
    tx.SetFieldToResource(local.FieldID("rules"), rules.id);
    out.Rules = rules;
  }
  if (blobs) {
    tx.SetFieldToResource(local.FieldID("blobsIn"), CreateMap(tx, BlobMapV1Type, *blobs, true));
  }
  if (data) {
    tx.SetFieldToResource(local.FieldID("dataIn"), CreateMap(tx, BinaryMapV1Type, *data, true));
  }
  auto id = tx.ToPersistentID(local);
  if (!id) return fail(id.error());
  out.id = *id;
  return out;
}

}  // namespace orvane::kinds
