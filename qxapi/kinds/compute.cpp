#include "qxapi/kinds/compute.h"

#include <tuple>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

constexpr std::string_view kRequestField = "request";

qxapi::ResourceSchema requestSchema(qxapi::ResourceType type) {
  return qxapi::NewResourceSchema(std::move(type),
                                  {{std::string(kRequestField), qxapi::FieldTypeInput},
                                   {"allocation", qxapi::FieldTypeOutput}});
}

kxerr::Error wrapGetResource(const kxerr::Error& err, const qxapi::ResourceType& type,
                     qxapi::ResourceID rID) {
  return kxerr::Wrapf(err, "failed to get {} {}", kxfmt::Quote(type.String()),
                      kxfmt::Quote(rID.String()));
}

// The request kinds share their fields and their reading; only the type
// differs.
template <class Request>
kx::Result<RecordView<Request, qxapi::StructuralResource>> getRequest(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& type, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given) {
  auto fail = [&](const kxerr::Error& e) { return kx::Err(wrapGetResource(e, type, rID)); };
  Request out;
  std::optional<qxapi::StructuralResource> r;
  auto full = loadResourceFields(tx, rID, given);
  if (!full) return fail(full.error());
  r = std::move(*full);
  if (auto terr = qxapi::CheckType(r->ID(), r->Type(), type)) return fail(terr);
  out.id = r->ID();
  const qxapi::StructuralResource& res = *r;
  auto quotaID = getFieldValue(
      tx, [&res](std::string_view name) { return res.GetInput(name); }, kRequestField);
  if (!quotaID) return fail(quotaID.error());
  out.quota_id = *quotaID;
  auto quota = GetQuotaV1(tx, out.quota_id);
  if (!quota) return fail(quota.error());
  out.quota = std::move(quota->record);  // only the decoded quota is kept
  return RecordView<Request, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

template <class Allocation>
kx::Result<Allocation> createAllocation(qxapi::ITx& tx, const qxapi::ResourceType& type,
                                        const ComputeLimitsInfo& allocation) {
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create {}", kxfmt::Quote(type.String())));
  };
  auto local = qxapi::CreateEphemeral(tx, type, defaultMarshaler(allocation));
  if (!local) return fail(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  Allocation out;
  out.id = *id;
  out.data = allocation;
  return out;
}

template <class Allocation>
kx::Result<RecordView<Allocation, qxapi::StructuralResource>> getAllocation(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& type, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given) {
  auto fail = [&](const kxerr::Error& e) { return kx::Err(wrapGetResource(e, type, rID)); };
  std::optional<qxapi::StructuralResource> r = given;
  if (!r) {
    auto got = tx.GetStruct(rID, true);
    if (!got) return fail(got.error());
    r = std::move(*got);
  }
  if (auto err = qxapi::CheckType(r->ID(), r->Type(), type)) return fail(err);
  Allocation out;
  out.id = r->ID();
  if (auto err = unmarshalJSON(r->Data().value_or(""), out.data)) return fail(err);
  return RecordView<Allocation, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

}  // namespace

std::optional<kxjson::Json> ToMap(const ComputeLimitsInfo* limits) {
  if (limits == nullptr) return std::nullopt;
  const int64_t b = limits->RAM.Int64();
  struct Unit {
    const char* name;
    int64_t divisor;
  };
  static constexpr Unit kUnits[] = {{"bytes", 1},           {"b", 1},
                                    {"kb", 1000},           {"mb", 1000000},
                                    {"gb", 1000000000},     {"kib", 1024},
                                    {"mib", 1048576},       {"gib", 1073741824}};
  kxjson::Json ram = kxjson::Json::object();
  for (const Unit& u : kUnits) ram[u.name] = b / u.divisor;
  kxjson::Json out = kxjson::Json::object();
  out["cpu"] = limits->CPU;
  out["ram"] = std::move(ram);
  for (const Unit& u : kUnits) out[std::string("memory_") + u.name] = b / u.divisor;
  return out;
}

qxapi::ResourceType ComputeRequestV1Type(std::string_view runnerID) {
  return PerIDType(kComputeRequestBase, runnerID, "1");
}

qxapi::ResourceSchema ComputeRequestV1Schema(std::string_view runnerID) {
  return requestSchema(ComputeRequestV1Type(runnerID));
}

qxapi::ResourceType ComputeAllocationV1Type(std::string_view runnerID) {
  return PerIDType(kComputeAllocationBase, runnerID, "1");
}

qxapi::ResourceType StorageSpaceRequestV1Type(std::string_view storageID) {
  if (storageID.empty()) return {std::string(kStorageSpaceRequestBase), "1"};
  return PerIDType(kStorageSpaceRequestBase, storageID, "1");
}

qxapi::ResourceSchema StorageSpaceRequestV1Schema(std::string_view storageID) {
  return requestSchema(StorageSpaceRequestV1Type(storageID));
}

qxapi::ResourceType StorageSpaceAllocationV1Type(std::string_view storageID) {
  return PerIDType(kStorageSpaceAllocationBase, storageID, "1");
}

kx::Result<RecordView<QuotaV1, qxapi::ResourceInfo>> GetQuotaV1(qxapi::IResourceRead& tx,
                                                                 qxapi::ResourceID quotaID) {
  auto got = qxapi::GetCheckParse(tx, quotaID, QuotaV1Type, false,
                                  qxapi::DefaultUnmarshaler<ComputeLimitsInfo>);
  if (!got) return kx::Err(got.error());
  return RecordView<QuotaV1, qxapi::ResourceInfo>{QuotaV1{quotaID, std::move(got->record)}, std::move(got->view)};
}

kx::Result<RecordView<ComputeRequestV1, qxapi::StructuralResource>> GetComputeRequestV1(
    qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getRequest<ComputeRequestV1>(tx, ComputeRequestV1Type(runnerID), rID, r);
}

kx::Result<RecordView<StorageSpaceRequestV1, qxapi::StructuralResource>> GetStorageSpaceRequestV1(
    qxapi::IResourceRead& tx, std::string_view storageID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getRequest<StorageSpaceRequestV1>(tx, StorageSpaceRequestV1Type(storageID), rID, r);
}

kx::Result<StorageSpaceRequestV1> CreateStorageSpaceRequestV1(qxapi::ITx& tx, std::string_view storageID,
                                                              const std::optional<qxapi::Reference>& quota) {
  const qxapi::ResourceType type = StorageSpaceRequestV1Type(storageID);
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create resource {}", kxfmt::Quote(type.String())));
  };
  const qxapi::ResourceID local = tx.CreateEphemeral(type, {});
  if (!quota) {
    return fail(kxerr::Newf("quota was not saved to Orvane Backend before being used as input of {}",
                            kxfmt::Quote(type.String())));
  }
  tx.SetField(local.FieldID(std::string(kRequestField)), *quota);
  auto id = tx.ToPersistentID(local);
  if (!id) return fail(id.error());
  StorageSpaceRequestV1 out;
  out.id = *id;
  return out;
}

kx::Result<ComputeAllocationV1> CreateComputeAllocationV1(qxapi::ITx& tx, std::string_view runnerID,
                                                          const ComputeLimitsInfo& allocation) {
  return createAllocation<ComputeAllocationV1>(tx, ComputeAllocationV1Type(runnerID), allocation);
}

kx::Result<StorageSpaceAllocationV1> CreateStorageSpaceAllocationV1(qxapi::ITx& tx, std::string_view storageID,
                                                                    const ComputeLimitsInfo& allocation) {
  return createAllocation<StorageSpaceAllocationV1>(tx, StorageSpaceAllocationV1Type(storageID), allocation);
}

kx::Result<RecordView<ComputeAllocationV1, qxapi::StructuralResource>> GetComputeAllocationV1(
    qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getAllocation<ComputeAllocationV1>(tx, ComputeAllocationV1Type(runnerID), rID, r);
}

kx::Result<RecordView<StorageSpaceAllocationV1, qxapi::StructuralResource>> GetStorageSpaceAllocationV1(
    qxapi::IResourceRead& tx, std::string_view storageID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  return getAllocation<StorageSpaceAllocationV1>(tx, StorageSpaceAllocationV1Type(storageID), rID, r);
}

}  // namespace orvane::kinds
