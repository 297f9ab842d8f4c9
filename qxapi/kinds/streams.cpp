#include "qxapi/kinds/streams.h"

#include <tuple>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/string_input.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using Loaded = std::optional<qxapi::StructuralResource>;

// The working directory of the optional input "workdir": an empty record
// when it is unset.
kx::Result<WorkdirV1> readWorkdirInput(qxapi::IResourceRead& tx, const qxapi::StructuralResource& r,
                                       qxapi::ResourceID* wdID) {
  auto id = getFieldValueOptional(
      tx, [&r](std::string_view n) { return r.GetInput(n); }, "workdir");
  if (!id) return kx::Err(id.error());
  *wdID = *id;
  if (id->IsEmpty()) return WorkdirV1{};
  auto wd = GetWorkdirV1(tx, *id);
  if (!wd) return kx::Err(wd.error());
  return std::move(wd->record);
}

}  // namespace

qxapi::ResourceType StreamWorkdirV1Type(std::string_view storageID) {
  return PerIDType(kStreamWorkdirBase, storageID, "1");
}

qxapi::ResourceSchema StreamWorkdirV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(StreamWorkdirV1Type(storageID),
                                  {{"workdir", qxapi::FieldTypeInput}, {"filePath", qxapi::FieldTypeInput}});
}

kx::Result<RecordView<CreateStreamV2, qxapi::StructuralResource>> GetCreateStreamV2(
    txGetCreateStreamV2& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& rInfo) {
  CreateStreamV2 out;
  auto fail = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get {} resource", kxfmt::Quote(CreateStreamV2Type.String())));
  };
  std::optional<qxapi::StructuralResource> r;
  auto full = loadResourceFields(tx, rID, rInfo);
  if (!full) return fail(full.error());
  r = std::move(*full);
  if (auto terr = qxapi::CheckType(r->ID(), r->Type(), CreateStreamV2Type)) return fail(terr);
  out.id = rID;
  auto path = readStringInput(tx, *r, "filePath");
  if (!path) return fail(path.error());
  out.FilePath = std::move(*path);
  qxapi::ResourceID wdID;
  auto wd = readWorkdirInput(tx, *r, &wdID);
  if (!wd) {
    if (wdID.IsEmpty()) return fail(wd.error());
    return fail(kxerr::Wrapf(wd.error(), "cannot read working directory from {}",
                             kxfmt::Quote(wdID.String())));
  }
  out.WD = std::move(*wd);
  return RecordView<CreateStreamV2, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

kx::Result<RecordView<StreamManagerV2, qxapi::StructuralResource>> GetStreamManagerV2(
    txGetStreamManagerV2& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo) {
  StreamManagerV2 out;
  std::optional<qxapi::StructuralResource> r;
  kxerr::Error err;
  auto full = loadResourceFields(tx, resourceID, rInfo);
  r = full ? std::move(*full) : rInfo;
  if (!full) err = full.error();
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "failed to get {} {}", kxfmt::Quote(StreamManagerV2Type.String()),
                                kxfmt::Quote(resourceID.String())));
  };
  if (err) return fail(err);
  if (auto terr = qxapi::CheckType(r->ID(), r->Type(), StreamManagerV2Type)) return fail(terr);
  const qxapi::StructuralResource& res = *r;
  auto dl = getFieldValue(
      tx, [&res](std::string_view n) { return res.GetInput(n); }, "downloadable");
  if (!dl) return fail(dl.error());
  out.id = resourceID;
  out.dl_id = *dl;
  return RecordView<StreamManagerV2, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

kx::Result<StreamWorkdirV1> CreateStreamWorkdirV1(txCreateStreamWorkdirV1& tx, std::string_view storageID,
                                                  const WorkdirV1& workdir, std::string_view filePath) {
  const qxapi::ResourceType type = StreamWorkdirV1Type(storageID);
  StreamWorkdirV1 out;
  out.StorageID = std::string(storageID);
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create {} resource", kxfmt::Quote(type.String())));
  };
  const qxapi::ResourceID local = tx.CreateEphemeral(type, {});
  if (!workdir.id.IsEmpty()) {
    tx.SetFieldToResource(local.FieldID("workdir"), workdir.id);
    out.Workdir = workdir;
  }
  if (!filePath.empty()) {
    auto path = qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(std::string(filePath)));
    if (!path) return fail(path.error());
    tx.SetFieldToResource(local.FieldID("filePath"), *path);
    out.FilePath = std::string(filePath);
  }
  auto id = tx.ToPersistentID(local);
  if (!id) return fail(id.error());
  out.id = *id;
  return out;
}

kx::Result<RecordView<StreamWorkdirV1, qxapi::StructuralResource>> GetStreamWorkdirV1(
    txGetStreamWorkdirV1& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo) {
  StreamWorkdirV1 out;
  Loaded r;
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "cannot get workdir stream {}", kxfmt::Quote(resourceID.String())));
  };
  kxerr::Error err;
  auto full = loadResourceFields(tx, resourceID, rInfo);
  r = full ? std::move(*full) : rInfo;
  if (!full) err = full.error();
  if (err) return fail(kxerr::Wrap(err, "failed to request StreamWorkdir resource from platform"));
  auto storageID = IDFromTypeName(r->Type().Name, kStreamWorkdirBase);
  if (!storageID) {
    return fail(kxerr::Newf("{} is not a StreamWorkdir resource", kxfmt::Quote(r->Type().String())));
  }
  out.id = resourceID;
  out.StorageID = std::move(*storageID);
  auto path = readStringInput(tx, *r, "filePath");
  if (!path) return fail(path.error());
  out.FilePath = std::move(*path);
  qxapi::ResourceID wdID;
  auto wd = readWorkdirInput(tx, *r, &wdID);
  if (!wd) return fail(wd.error());
  if (!wdID.IsEmpty() && wd->Storage.StorageID != out.StorageID) {
    return fail(qxapi::NewPermanentError(
        kxerr::Newf("workdir in stream {} is not from storage {} (WD storage ID is {})",
                    kxfmt::Quote(resourceID.String()), kxfmt::Quote(out.StorageID),
                    kxfmt::Quote(wd->Storage.StorageID))));
  }
  out.Workdir = std::move(*wd);
  return RecordView<StreamWorkdirV1, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

}  // namespace orvane::kinds
