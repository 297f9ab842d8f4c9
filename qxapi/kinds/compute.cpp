#include "qxapi/kinds/compute.h"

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

kxerr::Error wrapGet(const kxerr::Error& err, const qxapi::ResourceType& type,
                     qxapi::ResourceID rID) {
  return kxerr::Wrapf(err, "failed to get {} {}", kxfmt::Quote(type.String()),
                      kxfmt::Quote(rID.String()));
}

// The request kinds share their fields and their reading; only the type
// differs.
template <class Request>
std::tuple<Request, std::optional<qxapi::StructuralResource>, kxerr::Error> getRequest(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& type, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given) {
  Request out;
  std::optional<qxapi::StructuralResource> r;
  kxerr::Error err;
  auto full = loadResourceFields(tx, rID, given);
  r = full ? std::move(*full) : given;
  if (!full) err = full.error();
  if (err) return {out, r, wrapGet(err, type, rID)};
  if (auto terr = qxapi::CheckType(r->ID(), r->Type(), type)) {
    return {out, r, wrapGet(terr, type, rID)};
  }
  out.id = r->ID();
  const qxapi::StructuralResource& res = *r;
  auto quotaID = getFieldValue(
      tx, [&res](std::string_view name) { return res.GetInput(name); }, kRequestField);
  if (!quotaID) return {out, r, wrapGet(quotaID.error(), type, rID)};
  out.quota_id = *quotaID;
  auto [quota, info, qerr] = GetQuotaV1(tx, out.quota_id);
  (void)info;  // only the decoded quota is kept
  if (qerr) return {out, r, wrapGet(qerr, type, rID)};
  out.quota = std::move(quota);
  return {out, r, {}};
}

template <class Allocation>
std::pair<Allocation, kxerr::Error> createAllocation(qxapi::ITx& tx,
                                                     const qxapi::ResourceType& type,
                                                     const ComputeLimitsInfo& allocation) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to create {}", kxfmt::Quote(type.String()));
  };
  auto local = qxapi::CreateEphemeral(tx, type, defaultMarshaler(allocation));
  if (!local) return {Allocation{}, wrap(local.error())};
  auto id = tx.ToPersistentID(*local);
  if (!id) return {Allocation{}, wrap(id.error())};
  Allocation out;
  out.id = *id;
  out.data = allocation;
  return {out, {}};
}

template <class Allocation>
std::tuple<Allocation, std::optional<qxapi::StructuralResource>, kxerr::Error> getAllocation(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& type, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& given) {
  std::optional<qxapi::StructuralResource> r = given;
  if (!r) {
    auto got = tx.GetStruct(rID, true);
    if (!got) return {Allocation{}, std::nullopt, wrapGet(got.error(), type, rID)};
    r = std::move(*got);
  }
  if (auto err = qxapi::CheckType(r->ID(), r->Type(), type)) {
    return {Allocation{}, r, wrapGet(err, type, rID)};
  }
  Allocation out;
  out.id = r->ID();
  if (auto err = unmarshalJSON(r->Data().value_or(""), out.data)) {
    return {out, r, wrapGet(err, type, rID)};
  }
  return {out, r, {}};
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

std::tuple<QuotaV1, std::optional<qxapi::ResourceInfo>, kxerr::Error> GetQuotaV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID quotaID) {
  auto got = qxapi::GetCheckParse(tx, quotaID, QuotaV1Type, false,
                                  qxapi::DefaultUnmarshaler<ComputeLimitsInfo>);
  if (!got) return {QuotaV1{}, std::nullopt, got.error()};
  return {QuotaV1{quotaID, std::move(got->record)}, std::move(got->view), {}};
}

std::tuple<ComputeRequestV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetComputeRequestV1(qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
                    const std::optional<qxapi::StructuralResource>& r) {
  return getRequest<ComputeRequestV1>(tx, ComputeRequestV1Type(runnerID), rID, r);
}

std::tuple<StorageSpaceRequestV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetStorageSpaceRequestV1(qxapi::IResourceRead& tx, std::string_view storageID,
                         qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  return getRequest<StorageSpaceRequestV1>(tx, StorageSpaceRequestV1Type(storageID), rID, r);
}

std::pair<StorageSpaceRequestV1, kxerr::Error> CreateStorageSpaceRequestV1(
    qxapi::ITx& tx, std::string_view storageID, const std::optional<qxapi::Reference>& quota) {
  const qxapi::ResourceType type = StorageSpaceRequestV1Type(storageID);
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to create resource {}", kxfmt::Quote(type.String()));
  };
  const qxapi::ResourceID local = tx.CreateEphemeral(type, {});
  if (!quota) {
    return {StorageSpaceRequestV1{},
            wrap(kxerr::Newf("quota was not saved to Orvane Backend before being used as input of {}",
                             kxfmt::Quote(type.String())))};
  }
  tx.SetField(local.FieldID(std::string(kRequestField)), *quota);
  auto id = tx.ToPersistentID(local);
  if (!id) return {StorageSpaceRequestV1{}, wrap(id.error())};
  StorageSpaceRequestV1 out;
  out.id = *id;
  return {out, {}};
}

std::pair<ComputeAllocationV1, kxerr::Error> CreateComputeAllocationV1(
    qxapi::ITx& tx, std::string_view runnerID, const ComputeLimitsInfo& allocation) {
  return createAllocation<ComputeAllocationV1>(tx, ComputeAllocationV1Type(runnerID), allocation);
}

std::pair<StorageSpaceAllocationV1, kxerr::Error> CreateStorageSpaceAllocationV1(
    qxapi::ITx& tx, std::string_view storageID, const ComputeLimitsInfo& allocation) {
  return createAllocation<StorageSpaceAllocationV1>(tx, StorageSpaceAllocationV1Type(storageID),
                                                    allocation);
}

std::tuple<ComputeAllocationV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetComputeAllocationV1(qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
                       const std::optional<qxapi::StructuralResource>& r) {
  return getAllocation<ComputeAllocationV1>(tx, ComputeAllocationV1Type(runnerID), rID, r);
}

std::tuple<StorageSpaceAllocationV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetStorageSpaceAllocationV1(qxapi::IResourceRead& tx, std::string_view storageID,
                            qxapi::ResourceID rID,
                            const std::optional<qxapi::StructuralResource>& r) {
  return getAllocation<StorageSpaceAllocationV1>(tx, StorageSpaceAllocationV1Type(storageID), rID,
                                                 r);
}

}  // namespace orvane::kinds
