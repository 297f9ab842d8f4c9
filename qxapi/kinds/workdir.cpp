/*
 * Builds and reads the resources behind working directories: the storage place, the workdir that
 * refers to it, and the requests that ask a storage to create one. Types of storage places and
 * requests carry the storage id in their name, while a workdir has one fixed type. Creators queue
 * a resource under a local id, set its fields on that id, then exchange it for the persistent id
 * kept in the record. A workdir therefore needs a storage place that already has an id, and
 * reading a workdir reads its storage place as well.
 */
#include "qxapi/kinds/workdir.h"

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kind_reads.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using detail::quotedType;

// These names are shared by the schemas, the creators, the readers and the field id accessors. A
// changed name no longer matches fields that were stored under the old one.
constexpr std::string_view kStorageField = "storage";
constexpr std::string_view kResourcesToHoldField = "resourcesToHold";
constexpr std::string_view kSystemHoldField = "systemResourcesToHold";
constexpr std::string_view kWorkdirField = "workdir";
constexpr std::string_view kAllocationField = "allocation";

}  // namespace

// The resource id is not among the keys, so it never reaches the stored data; the creator and the
// reader fill it in themselves.
JsonMembers<StorageWorkdirV1> JsonFields(const StorageWorkdirV1*) {
  // The record has no tags of its own: the keys are its field names.
  return qxapi::JsonFieldsOf<StorageWorkdirV1>(
      qxapi::JsonField(&StorageWorkdirV1::StorageID, "StorageID"),
      qxapi::JsonField(&StorageWorkdirV1::Location, "Location"));
}

JsonMembers<WorkdirFilePath> JsonFields(const WorkdirFilePath*) {
  return qxapi::JsonFieldsOf<WorkdirFilePath>(qxapi::JsonField(&WorkdirFilePath::Key, "Key"),
                                              qxapi::JsonField(&WorkdirFilePath::Path, "Path"));
}

// The keys here are lower case, while those of each path entry are "Key" and "Path". Stored data
// depends on both spellings.
JsonMembers<WorkdirV1Data> JsonFields(const WorkdirV1Data*) {
  return qxapi::JsonFieldsOf<WorkdirV1Data>(qxapi::JsonField(&WorkdirV1Data::Files, "files"),
                                            qxapi::JsonField(&WorkdirV1Data::Paths, "paths"));
}

qxapi::ResourceType StorageWorkdirV1::Type() const { return StorageWorkdirV1Type(StorageID); }

// Takes the first entry with the key, so a later duplicate is never returned. A list that is
// absent and a list without the key give the same answer, an empty entry with false.
std::pair<WorkdirFilePath, bool> SelectWorkdirFilePath(
    const std::optional<std::vector<WorkdirFilePath>>& paths, std::string_view key) {
  if (paths) {
    for (const WorkdirFilePath& p : *paths) {
      if (p.Key == key) return {p, true};
    }
  }
  return {WorkdirFilePath{}, false};
}

const qxapi::ResourceType& WorkdirV1::Type() const { return WorkdirV1Type; }
qxapi::FieldID WorkdirV1::StorageFieldID() const { return id.FieldID(std::string(kStorageField)); }
qxapi::FieldID WorkdirV1::HoldFieldID() const { return id.FieldID(std::string(kResourcesToHoldField)); }
qxapi::FieldID WorkdirV1::SystemHoldFieldID() const {
  return id.FieldID(std::string(kSystemHoldField));
}

// Clears only the workdir's own id. Files, paths, storage and both hold ids stay, and the storage
// keeps its id, so the copy can serve as input for a new workdir. Its field id accessors would
// build on an empty id until a new one is set.
WorkdirV1 WorkdirV1::Copy() const {
  WorkdirV1 c = *this;
  c.id = qxapi::ResourceID();
  return c;
}

// An entry may itself hold an empty path, so the flag, not the text, tells whether the key was
// found.
std::pair<std::string, bool> WorkdirV1::Path(std::string_view key) const {
  auto [p, found] = SelectWorkdirFilePath(Paths, key);
  return {p.Path, found};
}

qxapi::FieldID WorkdirCreateStorageV1::WorkdirFieldID() const {
  return id.FieldID(std::string(kWorkdirField));
}
qxapi::FieldID WorkdirCreateStorageV2::WorkdirFieldID() const {
  return id.FieldID(std::string(kWorkdirField));
}
qxapi::FieldID WorkdirCreateStorageV2::AllocationFieldID() const {
  return id.FieldID(std::string(kAllocationField));
}

// The storage id is part of the type name, so two storages have two different types.
// GetStorageWorkdirV1 takes the id back out of the name using the same base, so both sides must
// keep to one naming scheme.
qxapi::ResourceType StorageWorkdirV1Type(std::string_view storageID) {
  return PerIDType(kStorageWorkdirBase, storageID, "1");
}
qxapi::ResourceType WorkdirCreateStorageV1Type(std::string_view storageID) {
  return PerIDType(kWorkdirCreateStorageBase, storageID, "1");
}
// Shares its base with version 1; for the same storage the two request types differ in the version
// alone.
qxapi::ResourceType WorkdirCreateStorageV2Type(std::string_view storageID) {
  return PerIDType(kWorkdirCreateStorageBase, storageID, "2");
}
qxapi::ResourceSchema WorkdirCreateStorageV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(WorkdirCreateStorageV1Type(storageID),
                                  {{std::string(kWorkdirField), qxapi::FieldTypeOutput}});
}
// Unlike version 1 it also declares "allocation" as an input; "workdir" is the output in both
// versions.
qxapi::ResourceSchema WorkdirCreateStorageV2Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(WorkdirCreateStorageV2Type(storageID),
                                  {{std::string(kAllocationField), qxapi::FieldTypeInput},
                                   {std::string(kWorkdirField), qxapi::FieldTypeOutput}});
}

// Queues the storage place as a value resource and returns its record with the persistent id.
// Failures of marshalling, queueing and the id exchange all get the same prefix with the full
// type.
kx::Result<StorageWorkdirV1> CreateStorageWorkdirV1(txCreateStorageWorkdirV1& tx,
                                                    std::string_view storageID,
                                                    std::string_view location) {
  const qxapi::ResourceType rType = StorageWorkdirV1Type(storageID);
  StorageWorkdirV1 wds{qxapi::ResourceID(), std::string(storageID), std::string(location)};
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create {} resource", quotedType(rType)));
  };
  // The record is marshalled while its id is still empty, which does no harm as the id is not one
  // of the JSON keys.
  auto local = qxapi::CreateValue(tx, rType, defaultMarshaler(wds));
  if (!local) return wrap(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return wrap(id.error());
  wds.id = *id;
  return wds;
}

// Returns errors from the read and the parse unchanged; GetWorkdirV1 puts its own prefix in front
// of them.
kx::Result<RecordView<StorageWorkdirV1, qxapi::ValueResource>> GetStorageWorkdirV1(
    txGetStorageWorkdirV1& tx, qxapi::ResourceID resourceID) {
  auto got = qxapi::GetParseValue(tx, resourceID, qxapi::DefaultUnmarshaler<StorageWorkdirV1>);
  if (!got) return kx::Err(got.error());
  StorageWorkdirV1& data = got->record;
  const std::optional<qxapi::ValueResource>& res = got->view;
  const qxapi::ResourceType& rType = res->Type();
  // The storage is named by the type, not by the data, which a writer could
  // have got wrong.
  auto storageID = IDFromTypeName(rType.Name, kStorageWorkdirBase);
  // This is the type check of the reader: a resource whose type name does not yield a storage id
  // is refused, even if its data parsed well.
  if (!storageID) return kx::Err(kxerr::Newf("{} is not a StorageWorkdir resource", quotedType(rType)));
  // Only the location comes from the parsed data. The id is the one asked for and the storage id
  // is the one found in the type name.
  return RecordView<StorageWorkdirV1, qxapi::ValueResource>{
      StorageWorkdirV1{resourceID, std::move(*storageID), std::move(data.Location)}, std::move(res)};
}

// Queues a workdir as an ephemeral resource with its files and paths as data and its storage as a
// field. The two hold ids are optional, and an empty id means there is nothing to hold.
kx::Result<WorkdirV1> CreateWorkdirV1(txCreateWorkdir& tx, const WorkdirV1Data& wdData,
                                      const StorageWorkdirV1& wds, qxapi::ResourceID toHold,
                                      qxapi::ResourceID toHoldSystem) {
  auto wrap = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create resource {}", quotedType(WorkdirV1Type)));
  };
  // Checked before anything is queued, so a storage record without an id leaves the transaction as
  // it was.
  if (wds.id.IsEmpty()) return wrap(kxerr::New("unknown WorkingDirectory/Storage"));
  auto local = qxapi::CreateEphemeral(tx, WorkdirV1Type, defaultMarshaler(wdData));
  if (!local) return wrap(local.error());
  tx.SetFieldToResource(local->FieldID(std::string(kStorageField)), wds.id);
  // The field is set only for a real id. With an empty one it stays without a value, which
  // GetWorkdirV1 accepts because it reads both hold fields as optional.
  if (!toHold.IsEmpty()) tx.SetFieldToResource(local->FieldID(std::string(kResourcesToHoldField)), toHold);
  if (!toHoldSystem.IsEmpty()) {
    tx.SetFieldToResource(local->FieldID(std::string(kSystemHoldField)), toHoldSystem);
  }
  auto id = tx.ToPersistentID(*local);
  if (!id) return wrap(id.error());
  WorkdirV1 wd;
  // Assigns just the data part of the record; the id, the hold ids and the storage are filled in
  // separately below.
  static_cast<WorkdirV1Data&>(wd) = wdData;
  wd.id = *id;
  wd.hold_id = toHold;
  wd.system_hold_id = toHoldSystem;
  wd.Storage = wds;
  return wd;
}

// Reads the workdir, then follows its "storage" field to the storage place. Any failure on the
// way, including one in the storage place, is reported with the type and id of the workdir that
// was asked for.
kx::Result<RecordView<WorkdirV1, qxapi::StructuralResource>> GetWorkdirV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID resourceID) {
  std::optional<qxapi::StructuralResource> res;
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get {} {}", quotedType(WorkdirV1Type),
                                kxfmt::Quote(resourceID.String())));
  };
  auto got = qxapi::GetCheckStructural(tx, resourceID, WorkdirV1Type, true);
  if (!got) return fail(got.error());
  res = std::move(*got);
  WorkdirV1 wd;
  wd.id = resourceID;
  // The data may be absent; the parser then gets an empty text and its verdict decides whether the
  // read fails.
  if (auto err = unmarshalJSON(res->Data().value_or(""), static_cast<WorkdirV1Data&>(wd))) {
    return fail(err);
  }
  const qxapi::StructuralResource& r = *res;
  // The storage is required, in contrast to the hold fields: a workdir whose storage field cannot
  // be read fails as a whole.
  auto storageID = getFieldValue(
      tx, [&](std::string_view n) { return r.GetInput(n); }, kStorageField);
  if (!storageID) return fail(kxerr::Wrapf(storageID.error(), "cannot read workdir storage info"));
  auto storage = GetStorageWorkdirV1(tx, *storageID);
  if (!storage) return fail(storage.error());
  wd.Storage = std::move(storage->record);
  // The hold fields are looked up among the one-time-writable fields, whereas the storage is
  // looked up among the inputs. A field looked up under the other sort would not be the one meant
  // here.
  FieldGetter otw = [&](std::string_view n) { return r.GetOneTimeWritable(n); };
  auto hold = getFieldValueOptional(tx, otw, kResourcesToHoldField);
  if (!hold) return fail(hold.error());
  wd.hold_id = *hold;
  auto systemHold = getFieldValueOptional(tx, otw, kSystemHoldField);
  if (!systemHold) return fail(systemHold.error());
  wd.system_hold_id = *systemHold;
  // The getters above refer to the view inside res, so it may be moved out only now, after the
  // last field was read.
  return RecordView<WorkdirV1, qxapi::StructuralResource>{std::move(wd), std::move(res)};
}

namespace {

// The request queued without data; its persistent id.
kx::Result<qxapi::ResourceID> createStorageRequest(
    txCreateWorkdirCreateStorage& tx, const qxapi::ResourceType& rType,
    const std::optional<qxapi::Reference>& allocation) {
  // The allocation is set on the local id, before the exchange for the persistent one. Without an
  // allocation no field is touched, which is how version 1 uses this helper and what version 2
  // allows too.
  qxapi::ResourceID local = tx.CreateEphemeral(rType, {});
  if (allocation) tx.SetField(local.FieldID(std::string(kAllocationField)), *allocation);
  auto id = tx.ToPersistentID(local);
  if (!id) return kx::Err(kxerr::Wrapf(id.error(), "failed to create {} resource", quotedType(rType)));
  return *id;
}

}  // namespace

// The error already names the type, as the helper adds it, so it is passed on without another
// prefix.
kx::Result<WorkdirCreateStorageV1> CreateWorkdirCreateStorageV1(
    txCreateWorkdirCreateStorage& tx, std::string_view storageID) {
  const qxapi::ResourceType rType = WorkdirCreateStorageV1Type(storageID);
  auto id = createStorageRequest(tx, rType, std::nullopt);
  if (!id) return kx::Err(id.error());
  // The record keeps the type next to the id, as the type depends on the storage and cannot be
  // told from the id.
  return WorkdirCreateStorageV1{*id, rType};
}

kx::Result<WorkdirCreateStorageV2> CreateWorkdirCreateStorageV2(
    txCreateWorkdirCreateStorage& tx, std::string_view storageID,
    const std::optional<qxapi::Reference>& allocation) {
  const qxapi::ResourceType rType = WorkdirCreateStorageV2Type(storageID);
  auto id = createStorageRequest(tx, rType, allocation);
  if (!id) return kx::Err(id.error());
  return WorkdirCreateStorageV2{*id, rType};
}

// Uses the view the caller already holds, if one is given, and passes load errors on unchanged.
kx::Result<RecordView<WorkdirCreateStorageV2, qxapi::StructuralResource>>
GetWorkdirCreateStorageV2(qxapi::IResourceRead& tx, qxapi::ResourceID resourceID,
                          const std::optional<qxapi::StructuralResource>& rInfo) {
  auto res = loadResourceFields(tx, resourceID, rInfo);
  if (!res) return kx::Err(res.error());
  // The caller names no storage, so the type comes from the loaded view and is not rebuilt from a
  // storage id. It is copied before the view is moved into the result.
  WorkdirCreateStorageV2 out{resourceID, res->Type()};
  return RecordView<WorkdirCreateStorageV2, qxapi::StructuralResource>{std::move(out), std::move(*res)};
}

}  // namespace orvane::kinds
