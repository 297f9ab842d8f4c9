// Singletons and values are identified by what they are: one type with one
// piece of data is one resource in the whole database, found through the
// index from canonical identities to originals.
//
// Thread safety: as the transaction's own operations (its thread only).
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/transaction/tx.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"

namespace orvane::core::transaction {

// The canonical identity of data of a type: the first 16 bytes of SHA-256
// over the type as the storage layer encodes it and the canonical data.
// REQUIRES: a valid type (an invalid one is a broken invariant: a fault).
model::CanonicalID CalculateSingletonCID(const model::ResourceType& type, const db::Bytes& data);

// What the create operations answer, with ErrorIfExists, for a resource that
// exists: matches ErrResourceExists and carries the existing identifier.
class ResourceExistsError final : public kxerr::ErrorNode {
 public:
  explicit ResourceExistsError(model::ResourceID id) : id_(id) {}
  model::ResourceID ResourceID() const { return id_; }
  std::string_view Text() const noexcept override { return interfaces::itx::ErrResourceExists.Text(); }
  bool Matches(const kxerr::Error& target) const noexcept override {
    return target == interfaces::itx::ErrResourceExists;
  }

 private:
  model::ResourceID id_;
};

struct SingletonLookup {
  model::ResourceID id;  // 0 unless found
  std::optional<db::Bytes> canonical_data;
  model::CanonicalID cid;
  // Wrapped "resource not found by type and data"; matches
  // ErrResourceNotExists when the index has no record. The data and the
  // identity are filled in on a missing record too.
  kxerr::Error err;
};
SingletonLookup getSingletonResourceID(Tx& tx, const model::ResourceType& type,
                                       const std::optional<db::Bytes>& data);

using CIDStateFactory = model::ResourceState (*)(const model::ResourceType&,
                                                 std::optional<db::Bytes>,
                                                 const model::CanonicalID&, const db::Time&);
// Registers the new resource and writes its index record at once, so that
// this transaction finds its own creations.
kx::Result<model::ResourceID> createSingletonResource(Tx& tx, const model::ResourceType& type,
                                                      const std::optional<db::Bytes>& canonicalData,
                                                      const model::CanonicalID& cid,
                                                      CIDStateFactory factory);

}  // namespace orvane::core::transaction
