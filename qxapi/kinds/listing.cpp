/*
 * Creates and reads the listing resources within a caller's transaction. Creation runs bottom up:
 * a storage's value resource needs a persistent ID before a provider field can be set to it.
 * Reading runs the other way, from the provider singleton through its dynamic fields back to
 * storage records. Nothing is committed here, so the caller decides whether the queued changes
 * last.
 */
#include "qxapi/kinds/listing.h"

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

constexpr std::string_view kStorageFieldPrefix = "storage";

std::string storageFieldName(std::string_view storageID) {
  return PerIDTypeName(kStorageFieldPrefix, storageID);
}

}  // namespace

qxapi::FieldID LsProviderV1::StorageFieldID(std::string_view storageID) const {
  return id.FieldID(storageFieldName(storageID));
}

// The storage ID is part of the type name and not of the data: "fs1" gives "LS/fs1:1", so two
// storages never share a type.
qxapi::ResourceType LsStorageV1Type(std::string_view storageID) {
  return PerIDType(kLsStorageBase, storageID, "1");
}

kx::Result<LsProviderV1> CreateLsProviderV1(txCreateLsProviderV1& tx, const std::vector<LsStorageV1>& storages) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(kxerr::Wrap(err, "failed to create LsProvider resource")); };
  // FindLsProviderV1 looks the singleton up with emptyValueBinary, so the data written here has to
  // match it or the provider would not be found.
  auto local = qxapi::CreateSingleton(tx, LsProviderV1Type, defaultMarshaler(emptyValue));
  if (!local) return fail(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  // The record repeats the caller's list and is not read back: fields set on an existing provider
  // by earlier calls do not show up in it.
  LsProviderV1 out{*id, storages};
  for (size_t i = 0; i < storages.size(); ++i) {
    const LsStorageV1& s = storages[i];
    if (s.id.IsEmpty()) {
      return fail(kxerr::Newf("storage {} ({}) was not saved to platform (empty resource ID)",
                              kxfmt::Quote(s.StorageID), i));
    }
    const qxapi::FieldID field = out.StorageFieldID(s.StorageID);
    tx.CreateField(field, qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(field, s.id);
  }
  return out;
}

kx::Result<std::optional<LsProviderV1>> FindLsProviderV1(txGetLsProviderV1& tx) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "cannot read LsProvider resource state");
  };
  // LoadFields is needed because ReadLsProviderV1 takes the field names from this view.
  auto got = tx.GetSingleton(LsProviderV1Type, {.Data = emptyValueBinary, .LoadFields = true});
  if (!got) {
    // Just this error means "no provider yet"; any other is wrapped twice, as "cannot read
    // LsProvider resource state: find LsProvider resource by data: ...".
    if (kxerr::Is(got.error(), qxapi::ErrResourceDoesNotExist)) return std::optional<LsProviderV1>();
    return kx::Err(wrap(kxerr::Wrap(got.error(), "find LsProvider resource by data")));
  }
  auto provider = ReadLsProviderV1(tx, *got);
  if (!provider) return kx::Err(wrap(provider.error()));
  return std::optional<LsProviderV1>(std::move(*provider));
}

kx::Result<LsProviderV1> ReadLsProviderV1(txGetLsProviderV1& tx, const qxapi::StructuralResource& r) {
  LsProviderV1 out;
  if (auto err = qxapi::CheckType(r.ID(), r.Type(), LsProviderV1Type)) return kx::Err(err);
  out.id = r.ID();
  auto names = r.DynamicsWithPrefix(kStorageFieldPrefix);
  if (!names) {
    return kx::Err(kxerr::Wrapf(names.error(), "get fields by prefix {}", kxfmt::Quote(kStorageFieldPrefix)));
  }
  for (const std::string& name : *names) {
    auto value = getFieldValueOptional(
        tx, [&r](std::string_view n) { return r.GetDynamicField(n); }, name);
    if (!value) {
      return kx::Err(kxerr::Wrapf(value.error(), "get {} field value", kxfmt::Quote(name)));
    }
    out.Storages.push_back(LsStorageV1{*value, qxapi::TrimPrefix(name, "*")});
  }
  return out;
}

kx::Result<LsStorageV1> CreateLsStorageV1(txCreateLsStorageV1& tx, std::string_view storageID) {
  const qxapi::ResourceType type = LsStorageV1Type(storageID);
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create {} resource", type.String()));
  };
  // Tested once the type is built, so that the message can name it ("LS/:1"), but before anything
  // is created.
  if (storageID.empty()) return fail(qxapi::NewPermanentError(kxerr::New("empty StorageID")));
  auto local = qxapi::CreateValue(tx, type, defaultMarshaler(emptyValue));
  if (!local) return fail(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  return LsStorageV1{*id, std::string(storageID)};
}

}  // namespace orvane::kinds
