// The commit stage over changed resources: a child whose inputs are all
// assigned becomes standalone, a resource whose inputs all got their
// identities gets its canonical and topological IDs, deduplication runs, a
// broken original leaves the originals index, and a new topological ID is
// counted. Also the upkeep of the topological link records, which the output
// stage drives.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/raw_value.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/indexes.h"
#include "platform/model/system_events.h"
#include "util/kxhash/kxhash.h"

namespace orvane::core::transaction {

namespace {

// A view without a copy, good only while the string lives; the callers use it within a single
// expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Acts only when the resource is a child, its inputs are locked and all of them are assigned;
// before that, more inputs could still come. The parent field keeps its reference as a regular
// one, and the holds mirrored onto the parent are given back.
kxerr::Error Tx::processChildResourceConversion(ResourceStateChange& rc) {
  const model::ResourceState& s = rc.New();
  if (!s.IsChild() || !s.LockedInputs() || !s.AllInputsAssigned()) return {};
  // Copied before StopBeingChild, because s refers to the state that call changes.
  const model::FieldID parentField = s.ParentFieldID();
  rc.MutableNew().StopBeingChild();
  auto parent = getFieldStateChange(parentField);
  if (!parent) return parent.error();
  // A parent field deleted in this transaction has no new state, hence no reference to convert.
  if ((*parent)->HasNew()) (*parent)->MutableNew().ConvertToRegularReference();

  // While a child, every reference to it was mirrored onto the parent field's
  // resource; those mirrors are released by the full count of each holder.
  const model::ResourceID parentRID = parentField.ResourceID();
  std::vector<model::ResourceRefCounterByResource> holders;
  {
    auto it = t_->PrefixIterator(rc.ResourceID().RefCounterPrefix());
    // Closes the iterator on every way out of the block, including the early returns on errors.
    struct Closer {
      db::PrefixIterator& it;
      ~Closer() { it.Close(); }
    } closer{*it};
    for (; it->Valid(); it->Next()) {
      model::ResourceRefCounterByResource key;
      if (kxerr::Error err = it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); })) return err;
      // The parent's own hold is not a mirror, so it is left out.
      if (key.Source != parentRID) holders.push_back(key);
    }
    if (kxerr::Error err = it->Err()) return err;
  }
  // With holders A (count 2), B (count 1) and the parent P, two events are fired: one takes 2 of
  // A's references off P, the other 1 of B's.
  for (const auto& key : holders) {
    auto n = t_->GetCounter(key);
    if (!n) return n.error();
    fireEvent(std::make_shared<model::SystemEventRemoveResourceRef>(key.Source, parentRID, *n));
  }
  return {};
}

// Each identity is a hash over the type, the data if there is any, and then the name and identity
// of each input. For inputs a and b the canonical hash takes type, data, "a", CID of a, "b", CID
// of b; the topological one takes the TIDs in those places. Returns the input TIDs in field order,
// or an empty list when no topological ID was calculated.
kx::Result<std::vector<model::TopologicalID>> Tx::calculateResourceIDs(ResourceStateChange& rc) {
  const bool calcCID = rc.ShouldCalculateCID();
  const bool calcTID = rc.ShouldCalculateTID();
  std::vector<model::TopologicalID> inputs;
  if (!calcCID && !calcTID) return inputs;

  const model::ResourceType& type = rc.ResourceType();
  db::Bytes encodedType(type.Size());
  if (db::MarshalResult m = type.MarshalTo(encodedType); m.err) return kx::Err(m.err);
  const db::Bytes* data = rc.New().Data();
  auto start = [&]() {
    std::unique_ptr<kxhash::QxHash> h = kxhash::NewHash();
    kxhash::MustWriteToHash(*h, encodedType);
    if (data) kxhash::MustWriteToHash(*h, *data);
    return h;
  };
  std::unique_ptr<kxhash::QxHash> cidHash = calcCID ? start() : nullptr;
  std::unique_ptr<kxhash::QxHash> tidHash = calcTID ? start() : nullptr;

  auto loaded = loadAllFieldsForResource(rc.ResourceID());
  if (!loaded) return kx::Err(loaded.error());
  // The hashes depend on the order of writing, so the fields must be sorted first; otherwise equal
  // resources could get different IDs. The returned list follows the same order.
  rc.SortFields();
  for (FieldStateChange* fc : rc.FieldChanges()) {
    if (calcCID) {
      // Scheduling comes before the filter on Input, so fields of other types are marked too,
      // although only inputs enter the hashes.
      fc->ScheduleCIDCalculation(false);
      fc->ScheduleValueRecovering();
    }
    if (calcTID) fc->ScheduleTIDCalculation(false);
    if (fc->FieldType() != model::FieldTypeInput) continue;
    if (calcCID) {
      kxhash::MustWriteToHash(*cidHash, Bytes(fc->FieldName()));
      kxhash::MustWriteToHash(*cidHash, fc->New().CanonicalID().Raw());
    }
    if (calcTID) {
      const model::TopologicalID tid = fc->New().TopologicalID();
      kxhash::MustWriteToHash(*tidHash, Bytes(fc->FieldName()));
      kxhash::MustWriteToHash(*tidHash, tid.Raw());
      inputs.push_back(tid);
    }
  }
  if (calcCID) {
    rc.MutableNew().SetCanonicalId(model::CanonicalID(kxhash::CalculateHash(*cidHash).Array()));
  }
  if (calcTID) {
    rc.MutableNew().SetTopologicalID(model::NewResourceTopologicalID(kxhash::CalculateHash(*tidHash)));
  }
  return inputs;
}

// Only an original has an entry to lose. A resource stored earlier tells by its old status whether
// it was one, so the index is read for it only under expensive assertions. A new resource has no
// old status, so the index itself must be asked, and without a canonical ID there is no key to ask
// for.
kxerr::Error Tx::processResourceBecameBroken(ResourceStateChange& rc) {
  if (!rc.IsResourceBecameBroken()) return {};
  const bool isNew = !rc.HasOld();
  if (!isNew && !model::IsOriginal(rc.Old().Status())) return {};
  bool checking = settings_.expensiveAssertions;
  const model::CanonicalID& cid = rc.New().CanonicalID();
  if (isNew) {
    if (!cid.IsSet()) return {};
    checking = true;
  }
  auto rec = cid.ToOriginalsIndex();
  if (checking) {
    auto found = t_->GetValueIfExists(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
    if (!found) return found.error();
    if (!*found) return {};
    // The entry may name another resource. If a new structural resource 9 finds 5 under its
    // canonical ID, the entry belongs to 5 and stays. For a singleton or value resource, or one
    // that was stored as original, this breaks the index's rule and panics.
    if (rec.ResourceID() != rc.ResourceID()) {
      const model::ResourceKind kind = rc.ResourceKind();
      if (isNew && kind != model::ResourceKindSingleton && kind != model::ResourceKindValue) return {};
      logger_.Panic("incorrect state: wrong resource is stored in originals table",
                    kxlog::String("CIDtoRID", rec.ResourceID().String()),
                    kxlog::String("resourceID", rc.ResourceID().String()));
    }
  }
  return dropCIDtoRID(model::TableOriginalResources, cid);
}

// Relies on the list from calculateResourceIDs. If T is new with inputs A and B, the counters of
// T, A and B go up and the list is stored under T; a second resource with T raises only T's
// counter.
kxerr::Error Tx::processResourceTIDChange(ResourceStateChange& rc,
                                          const std::vector<model::TopologicalID>& inputs) {
  const model::TopologicalID& tid = rc.New().TopologicalID();
  if (tid.Equals(rc.Old().TopologicalID())) return {};
  db::IncrementResult inc = t_->IncrementCounter(tid.RefCounter());
  if (inc.err) return inc.err;
  logger_.Debug("Resource got TID. TID ref counter was incremented",
                kxlog::String("TID", tid.String()),
                kxlog::String("resourceID", rc.ResourceID().String()),
                kxlog::Bool("refCounterCreated", inc.is_new_counter));
  // Resources of one topology share the input list the first of them wrote.
  if (!inc.is_new_counter || inputs.empty()) return {};
  model::ResourceTIDtoInputTIDs list = tid.ToInputsBind(inputs);
  auto value = list.Value();
  if (kxerr::Error err = t_->SetNewValue(list.Key(), &value)) return err;
  // One count per entry, not per distinct ID: the list A, A, B adds two to A and one to B.
  for (const model::TopologicalID& in : inputs) {
    db::IncrementResult r = t_->IncrementCounter(in.RefCounter());
    if (r.err) return r.err;
  }
  return {};
}

// A null pointer stands for no link on that side. A link may appear or change but not disappear,
// and each stored record accounts for one count on the ID it leads to.
kxerr::Error Tx::processTIDtoTIDLinkChange(const model::TIDtoTIDLink* oldLink,
                                           const model::TIDtoTIDLink* newLink) {
  if (model::TIdToTIdLinkEquals(oldLink, newLink)) return {};
  if (!newLink) {
    logger_.Panic("inconsistent state change: TID->TID link disappeared",
                  kxlog::String("fromTID", oldLink->From().String()),
                  kxlog::String("toTID", oldLink->To().String()));
  }
  // The old record goes before the key is read below, so a link that merely changed its target
  // does not meet its own former record as a conflict.
  if (oldLink) {
    if (kxerr::Error err = dropTIDtoTID(*oldLink)) return err;
    fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(oldLink->To(), 1));
  }
  const auto key = newLink->Key();
  auto read = readRawValue(*t_, key);
  if (!read) return read.error();
  const std::optional<db::Bytes>& stored = *read;
  const db::Bytes encoded(newLink->To().Raw().begin(), newLink->To().Raw().end());
  // Compared as raw bytes: a record that already holds this link was counted
  // when it was written.
  if (stored && *stored == encoded) return {};
  // Another target is stored under this key. If it holds X and the new link leads to Y, X loses
  // one count through the event, then Y is written and counted.
  if (stored) {
    logger_.Info("TIDtoTID link conflict", kxlog::String("key", key.String()),
                 kxlog::String("existingValue", LowerHex(*stored)),
                 kxlog::String("newValue", LowerHex(encoded)));
    // The copy below fills a fixed array without a bound of its own, so the length has to be
    // settled first.
    if (stored->size() != 16) {
      logger_.Panic("len(existingValue) != Hash128Size",
                    kxlog::Int("len(existingValue)", static_cast<int64_t>(stored->size())),
                    kxlog::Int("Hash128Size", 16));
    }
    model::TopologicalID::Array displaced{};
    std::copy(stored->begin(), stored->end(), displaced.begin());
    fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(
        model::TopologicalID(displaced), 1));
  }
  auto value = newLink->Value();
  if (kxerr::Error err = t_->SetValue(key, &value)) return err;
  db::IncrementResult inc = t_->IncrementCounter(newLink->To().RefCounter());
  if (inc.err) return inc.err;
  logger_.Debug("new TID to TID link. TID ref counter was incremented",
                kxlog::String("TID", newLink->To().String()),
                kxlog::String("isHeldByTID", newLink->From().String()));
  return {};
}

kxerr::Error Tx::postHandleResourceStateChange() {
  logger_.Debug("handling resource state changes");
  std::vector<ResourceStateChange*> changes;
  changes.reserve(resource_state_changes_.size());
  for (auto& [id, rc] : resource_state_changes_) changes.push_back(rc.get());
  // The order is part of the logic: the identities must be calculated before the later steps read
  // them from the new state, and the input list is needed for the topological count.
  auto handle = [&](ResourceStateChange& rc) -> kxerr::Error {
    if (kxerr::Error err = processChildResourceConversion(rc)) return err;
    auto inputs = calculateResourceIDs(rc);
    if (!inputs) return inputs.error();
    if (kxerr::Error err = performDeduplication(rc)) return err;
    if (kxerr::Error err = processResourceBecameBroken(rc)) return err;
    if (kxerr::Error err = processResourceTIDChange(rc, *inputs)) return err;
    // An existing resource that keeps its IDs and status passes without this event, even if other
    // parts of its state changed.
    if (!rc.HasOld() || rc.IsIDsChanged() || rc.IsStatusChanged())
      fireEvent(std::make_shared<model::SystemEventResourceStateChanged>(rc.ResourceID()));
    if (rc.SupportsDeduplication() && rc.IsResourceBecameOriginal()) {
      model::CanonicalID cid = rc.New().CanonicalID();
      // The ID may have been set in an earlier commit and be absent from the new state, so the old
      // state is asked before giving up.
      if (!cid.IsSet()) cid = rc.Old().CanonicalID();
      if (!cid.IsSet()) {
        logger_.Panic("resource has no canonical ID and became original",
                      kxlog::String("resourceID", rc.ResourceID().String()),
                      kxlog::String("resource", rc.New().String()));
      }
      if (kxerr::Error err = munchausen(rc)) return err;
      fireEvent(std::make_shared<model::SystemEventCIDNotify>(cid, rc.ResourceID()));
    }
    return {};
  };
  for (ResourceStateChange* rc : changes) {
    // A resource without an old state is handled even if no state change was recorded; an existing
    // one needs such a change.
    if (!rc->HasNew() || rc->New().IsDeleted() || (rc->HasOld() && !rc->HasStateChanges())) continue;
    if (kxerr::Error err = handle(*rc)) return kxerr::Wrap(err, "cannot handle resources changes");
  }
  return {};
}

}  // namespace orvane::core::transaction
