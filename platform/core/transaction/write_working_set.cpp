// The working-set writer's single-record steps: each adds or drops one
// state or index record and counts the write. The commit stages and the
// event executors call them; resource and field state records are dropped
// nowhere else.
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

// Removes the state record alone. The type index, listeners and names of a resource are separate
// records with drops of their own.
kxerr::Error Tx::dropResourceState(model::ResourceID id) {
  return countedDelete(model::ResourceStateKey(id));
}
// A listener is passed whole because the record itself serves as the key, unlike a state, whose
// key is built from an ID.
kxerr::Error Tx::dropResourceListener(const model::ResourceListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropFieldState(const model::FieldID& fid) {
  return countedDelete(model::FieldStateKey(fid));
}
kxerr::Error Tx::dropFieldListener(const model::FieldListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropCIDListener(const model::FieldCIDListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropOriginalListener(const model::OriginalListener& l) { return countedDelete(l); }
// The key holds both type and ID, so the type must be the one the record was written with; another
// type would address a different record.
kxerr::Error Tx::dropTypeToRID(const model::ResourceType& type, model::ResourceID id) {
  return countedDelete(model::NewResourceTypeIndex(type, id));
}

// Writes the index record that leads from a canonical ID to its resource. The ID must be set. With
// expensive assertions on, the resource is also loaded through the working set, which can add a
// storage read.
kxerr::Error Tx::addCIDtoRID(const model::CanonicalID& cid, model::ResourceID id) {
  if (!id.IsSet()) logger_.Panic("attempt to save CID -> (empty) to original resources CID index");
  if (settings_.expensiveAssertions) {
    auto rc = getResourceStateChange(id);
    if (!rc) {
      logger_.Panic("failed to load resource change for new CID -> RID record assertion",
                    kxlog::String("resourceID", id.String()), kxlog::Err(rc.error()));
    }
    // A successful load doesn't prove that the resource exists, since absence is cached as a
    // change with neither copy.
    if (!(*rc)->HasOld() && !(*rc)->HasNew())
      logger_.Panic("add of CID -> RID record for non-existent resource");
    // Looks at the new copy, so a deletion made earlier in this same transaction is caught too.
    if ((*rc)->New().IsDeleted()) logger_.Panic("add of CID -> RID record for deleted resource");
    if (model::IsError((*rc)->New().Status()))
      logger_.Panic("add of CID -> RID record for resource with error");
  }
  auto rec = cid.ToOriginalsIndex();
  // The key comes from the canonical ID and the value from the resource ID, so the ID has to be
  // set before Value() is taken.
  rec.SetResourceID(id);
  auto value = rec.Value();
  // Counts key plus value, so a 40-byte key with an 8-byte value adds 48, and does so before the
  // write is attempted.
  countDBWrite(rec.Key().Size() + value.Size());
  return t_->SetNewValue(rec.Key(), value);
}

// The canonical ID alone doesn't say which table is meant, so the caller names it.
kxerr::Error Tx::dropCIDtoRID(db::Table table, const model::CanonicalID& cid) {
  return countedDelete(db::TableKey(table, cid));
}
kxerr::Error Tx::dropAIDtoCID(const model::AlternativeID& aid) {
  return countedDelete(aid.ToCanonicalIDKey());
}
// Keyed by the resource ID only, so one delete suffices however many names the record holds; the
// reverse records go through dropNameToRID.
kxerr::Error Tx::dropRIDtoNames(model::ResourceID id) {
  return countedDelete(db::TableKey(model::TableResourceIDToNames, id));
}
kxerr::Error Tx::dropNameToRID(db::Table table, const model::ResourceName& name) {
  return countedDelete(db::TableKey(table, name));
}
kxerr::Error Tx::dropTIDtoInputs(const model::TopologicalID& tid) {
  // Checked before the delete, so a field ID raises a fault and nothing is deleted or counted.
  if (!tid.IsResource())
    kxerr::Raise(kxerr::New("illegal argument: resource Topological ID is required"));
  return countedDelete(tid.ToInputsKey());
}
kxerr::Error Tx::dropTIDtoAID(const model::TopologicalID& tid) {
  if (tid.IsResource())
    kxerr::Raise(kxerr::New("illegal argument: field Topological ID is required"));
  return countedDelete(tid.ToAlternativeIdKey());
}
kxerr::Error Tx::dropTIDtoParent(const model::TopologicalID& tid) {
  if (tid.IsResource())
    kxerr::Raise(kxerr::New("illegal argument: field Topological ID is required"));
  return countedDelete(tid.ToParentKey());
}

// The link builds its own key, which also selects the table, so links of different kinds that
// share a field ID don't remove each other.
kxerr::Error Tx::dropTIDtoTID(const model::TIDtoTIDLink& link) { return countedDelete(link.Key()); }
// Reaches the record by the ID alone, when the assigned value isn't at hand. Either kind of
// topological ID is accepted, hence no check.
kxerr::Error Tx::dropTIDtoAssigned(const model::TopologicalID& tid) {
  return countedDelete(db::TableKey(model::TableFieldTIdToAssigned, tid));
}

}  // namespace orvane::core::transaction
