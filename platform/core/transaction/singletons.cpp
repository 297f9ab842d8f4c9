// Singleton and value resources: created once per type and data, found again
// by their canonical identity.
#include "platform/core/transaction/singletons.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/core/transaction/error_resources.h"
#include "util/kxhash/kxhash.h"

namespace orvane::core::transaction {

namespace {

// Used for log fields only; String() gives upper-case hex, so CAC8 is logged as cac8.
std::string LowerHex(const model::CanonicalID& cid) {
  std::string s = cid.String();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Both create operations: found is a read (allowed read-only), only a miss
// creates.
kx::Result<model::ResourceID> createOrFind(Tx& tx, const model::ResourceType& type,
                                           const interfaces::itx::CreateSingletonResourceOptions& options,
                                           CIDStateFactory factory, std::string_view lostMessage) {
  // Refused before the lookup, so a reserved type gets this error whether or not a matching
  // resource exists.
  if (kxerr::Error err = tx.refuseReservedType(type)) return kx::Err(err);
  SingletonLookup found = getSingletonResourceID(tx, type, options.Data);
  if (found.err) {
    // Only a plain miss leads to creation. A failed read or data that can't be canonicalized is
    // returned as an error, since creating after a failed read could give one identity two
    // resources.
    if (kxerr::Is(found.err, interfaces::itx::ErrResourceNotExists)) {
      // The lookup fills the canonical data and the identity on a miss too, so the new record goes
      // under exactly the identity that was searched.
      return createSingletonResource(tx, type, found.canonical_data, found.cid, factory);
    }
    return kx::Err(found.err);
  }
  // Optional cross-check of the index against the resource itself: a record whose resource can't
  // be loaded or isn't live means the two have diverged, and the code panics instead of handing
  // out the identifier.
  if (tx.settings().expensiveAssertions) {
    auto rc = tx.getResourceStateChange(found.id);
    if (!rc || !(*rc)->IsNewLive()) {
      tx.Logger().Panic(std::string(lostMessage), kxlog::String("resourceID", found.id.String()),
                        kxlog::String("CID", LowerHex(found.cid)));
    }
  }
  // Reached only on a hit, so on a miss the flag has no effect. The error carries the found
  // identifier, which spares the caller a second lookup.
  if (options.ErrorIfExists) {
    return kx::Err(kxerr::Error(std::make_shared<ResourceExistsError>(found.id)));
  }
  return found.id;
}

}  // namespace

model::CanonicalID CalculateSingletonCID(const model::ResourceType& type, const db::Bytes& data) {
  if (kxerr::Error err = type.Validate()) kxerr::Raise(err);
  // The encoded type carries lengths, which keeps name, version and data apart: {"t", "1"} with
  // "x" hashes 01 't' 01 '1' 'x', while {"t1", ""} with "x" hashes 02 't' '1' 00 'x'.
  db::Bytes encoded(type.Size());
  type.CopyTo(encoded);
  auto h = kxhash::NewHash();
  kxhash::MustWriteToHash(*h, encoded);
  kxhash::MustWriteToHash(*h, data);
  return model::CanonicalID(kxhash::CalculateHash(*h));
}

SingletonLookup getSingletonResourceID(Tx& tx, const model::ResourceType& type,
                                       const std::optional<db::Bytes>& data) {
  SingletonLookup out;
  // Keeps whatever was filled in so far: after a miss the caller still has data and identity,
  // after a canonicalization failure neither has been set.
  auto fail = [&](kxerr::Error err) {
    out.id = {};
    out.err = kxerr::Wrap(err, "resource not found by type and data");
    return out;
  };
  auto canonical = tx.canonizeIfJSONMetrics(data);
  if (!canonical) return fail(kxerr::Wrap(canonical.error(), "failed to canonicalize JSON data"));
  out.canonical_data = std::move(*canonical);
  static const db::Bytes kNoData;
  // Missing data hashes like zero bytes of data, so the two share an identity.
  out.cid = CalculateSingletonCID(type, out.canonical_data ? *out.canonical_data : kNoData);
  // The record serves as key and as destination: UnmarshalValue fills it during the read, so its
  // ResourceID means something only after a hit.
  auto rec = out.cid.ToOriginalsIndex();
  auto found = tx.LLTx().GetValueIfExists(
      rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
  if (!found) return fail(found.error());
  if (!*found) return fail(interfaces::itx::ErrResourceNotExists);
  out.id = rec.ResourceID();
  return out;
}

// Expects a preceding lookup that missed: it doesn't search for an existing resource itself.
kx::Result<model::ResourceID> createSingletonResource(Tx& tx, const model::ResourceType& type,
                                                      const std::optional<db::Bytes>& canonicalData,
                                                      const model::CanonicalID& cid,
                                                      CIDStateFactory factory) {
  // Checked here and not at the entry points, which lets a read-only transaction still get a
  // resource that exists.
  if (tx.LLTx().IsReadOnly()) return kx::Err(interfaces::itx::ErrReadOnly);
  if (canonicalData) {
    if (kxerr::Error err = tx.assertResourceDataSize(*canonicalData)) return kx::Err(err);
  }
  auto data = tx.canonizeIfJSONMetrics(canonicalData);
  if (!data) return kx::Err(data.error());
  model::ResourceState state = factory(type, std::move(*data), cid, tx.now());
  // Kind and features are read now, because the state is moved away when it is registered.
  model::ResourceKind kind = state.Kind();
  bool hasFields = state.Features().Fields();
  auto id = tx.createResourceWithState(std::move(state));
  if (!id) return kx::Err(id.error());
  // Values have no fields to fill.
  if (hasFields) {
    if (kxerr::Error err = tx.fillBySchema(*id, type)) return kx::Err(err);
  }
  // Written after the fields are filled, so a failure above returns without an index record
  // leading to a half-built resource.
  if (kxerr::Error err = tx.addCIDtoRID(cid, *id)) return kx::Err(err);
  std::vector<kxlog::Field> fields{kxlog::String("resourceKind", kind.String()),
                                   kxlog::String("resourceType", type.String()),
                                   kxlog::String("resourceID", id->String()),
                                   kxlog::String("CID", LowerHex(cid))};
  if (type == ResourceErrorType) {
    const db::Bytes* stored = nullptr;
    if (auto rc = tx.getResourceStateChange(*id)) stored = (*rc)->New().Data();
    fields.push_back(kxlog::String(
        "data", stored ? std::string(stored->begin(), stored->end()) : std::string()));
    tx.Logger().Log(tx.settings().extendedInfoLogs ? kxlog::Level::kInfo : kxlog::Level::kDebug,
                    "new resource error created", fields);
  } else {
    tx.Logger().Log(kxlog::Level::kDebug, "new resource created", fields);
  }
  return *id;
}

kx::Result<model::ResourceID> Tx::CreateSingletonResource(
    const model::ResourceType& resourceType, const interfaces::itx::CreateSingletonResourceOptions& options) {
  // The factory sets the kind only for a new resource; a value found under the same identity is
  // returned as it is.
  return createOrFind(*this, resourceType, options, &model::NewSingletonResourceState,
                      "lost CID record: non-existent singleton resource found by CID");
}

kx::Result<model::ResourceID> Tx::CreateValueResource(
    const model::ResourceType& resourceType, const interfaces::itx::CreateSingletonResourceOptions& options) {
  return createOrFind(*this, resourceType, options, &model::NewValueResourceState,
                      "lost CID record: non-existent value resource found by CID");
}

kx::Result<model::ResourceID> Tx::GetOrCreateValueResource(const model::ResourceType& resourceType,
                                                           const db::Bytes& value) {
  return CreateValueResource(resourceType, interfaces::itx::CreateSingletonResourceOptions{false, value});
}

kx::Result<model::ResourceInfo> Tx::GetSingletonResource(const model::ResourceType& rType,
                                                         const db::Bytes& data) {
  // Reads don't refuse reserved types as the create path does, and a value with this type and data
  // is found as well.
  SingletonLookup found = getSingletonResourceID(*this, rType, data);
  if (found.err) return kx::Err(found.err);
  return GetResourceInfo(found.id, interfaces::itx::GetResourceInfoOptions{false});
}

kx::Result<model::ResourceID> Tx::GetValueID(const model::ResourceType& rType,
                                             const db::Bytes& data) {
  SingletonLookup found = getSingletonResourceID(*this, rType, data);
  if (found.err) return kx::Err(found.err);
  return found.id;
}

}  // namespace orvane::core::transaction
