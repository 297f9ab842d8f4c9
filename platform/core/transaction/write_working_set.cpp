// Two commit stages over the working set: the consequences of deletions
// (holder checks, released references, the events that finish a deletion
// later), and the write of every changed state with its type index, names
// and metadata. Resource and field state records are written nowhere else.
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

// ---- Single-record steps ----------------------------------------------

kxerr::Error Tx::dropResourceState(model::ResourceID id) {
  return countedDelete(model::ResourceStateKey(id));
}
kxerr::Error Tx::dropResourceListener(const model::ResourceListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropFieldState(const model::FieldID& fid) {
  return countedDelete(model::FieldStateKey(fid));
}
kxerr::Error Tx::dropFieldListener(const model::FieldListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropCIDListener(const model::FieldCIDListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropOriginalListener(const model::OriginalListener& l) { return countedDelete(l); }
kxerr::Error Tx::dropTypeToRID(const model::ResourceType& type, model::ResourceID id) {
  return countedDelete(model::NewResourceTypeIndex(type, id));
}

kxerr::Error Tx::addCIDtoRID(const model::CanonicalID& cid, model::ResourceID id) {
  if (!id.IsSet()) logger_.Panic("attempt to save CID -> (empty) to original resources CID index");
  if (settings_.expensiveAssertions) {
    auto rc = getResourceStateChange(id);
    if (!rc) {
      logger_.Panic("failed to load resource change for new CID -> RID record assertion",
                    kxlog::String("resourceID", id.String()), kxlog::Err(rc.error()));
    }
    if (!(*rc)->HasOld() && !(*rc)->HasNew())
      logger_.Panic("add of CID -> RID record for non-existent resource");
    if ((*rc)->New().IsDeleted()) logger_.Panic("add of CID -> RID record for deleted resource");
    if (model::IsError((*rc)->New().Status()))
      logger_.Panic("add of CID -> RID record for resource with error");
  }
  auto rec = cid.ToOriginalsIndex();
  rec.SetResourceID(id);
  auto value = rec.Value();
  countDBWrite(rec.Key().Size() + value.Size());
  return t_->SetNewValue(rec.Key(), value);
}

kxerr::Error Tx::dropCIDtoRID(db::Table table, const model::CanonicalID& cid) {
  return countedDelete(db::TableKey(table, cid));
}
kxerr::Error Tx::dropAIDtoCID(const model::AlternativeID& aid) {
  return countedDelete(aid.ToCanonicalIDKey());
}
kxerr::Error Tx::dropRIDtoNames(model::ResourceID id) {
  return countedDelete(db::TableKey(model::TableResourceIDToNames, id));
}
kxerr::Error Tx::dropNameToRID(db::Table table, const model::ResourceName& name) {
  return countedDelete(db::TableKey(table, name));
}
kxerr::Error Tx::dropTIDtoInputs(const model::TopologicalID& tid) {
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

kxerr::Error Tx::dropTIDtoTID(const model::TIDtoTIDLink& link) { return countedDelete(link.Key()); }
kxerr::Error Tx::dropTIDtoAssigned(const model::TopologicalID& tid) {
  return countedDelete(db::TableKey(model::TableFieldTIdToAssigned, tid));
}

// ---- Stage 1: deletions -------------------------------------------------

namespace {

kxerr::Error checkResourceDeleteConstraints(db::LLTx& t, model::ResourceID id) {
  auto held = t.KeyExists(model::ResourceRefCounter(id));
  if (!held) return held.error();
  if (*held) return kxerr::New("unexpected state: delete of resource supported by other objects");
  return {};
}

}  // namespace

kxerr::Error Tx::postHandleResourceDelete() {
  logger_.Debug("handling resource deletes");
  // A stage may add changes while it runs; they are left to the stages that
  // follow.
  std::vector<ResourceStateChange*> changes;
  changes.reserve(resourceStateChanges_.size());
  for (auto& [id, rc] : resourceStateChanges_) changes.push_back(rc.get());
  for (ResourceStateChange* rc : changes) {
    kxerr::Error err;
    if (rc->IsNoop()) continue;
    if (rc->IsRemoveFromDB()) {
      err = checkResourceDeleteConstraints(*t_, rc->ResourceID());
      if (!err) {
        // Every field is marked deleted; the field stages work out what that
        // releases and this commit drops the records.
        auto loaded = loadAllFieldsForResource(rc->ResourceID());
        if (!loaded) {
          err = loaded.error();
        } else {
          db::Time t = now();
          for (FieldStateChange* fc : rc->FieldChanges()) {
            if (!fc->New().IsDeleted()) fc->Delete(t);
          }
        }
      }
    } else if (rc->IsDelete()) {
      err = postHandleResourceMarkedDeleted(rc->ResourceID(), false);
    }
    if (err) return kxerr::Wrap(err, "cannot handle resource delete");
  }
  return {};
}

kxerr::Error Tx::postHandleResourceMarkedDeleted(model::ResourceID id, bool useSystemEvents) {
  if (kxerr::Error err = checkResourceDeleteConstraints(*t_, id)) return err;
  ResourceStateChange* rc = nullptr;
  if (useSystemEvents) {
    fireEvent(std::make_shared<model::SystemEventClearNotResolvedFields>(id));
    auto got = getResourceStateChange(id);
    if (!got) return got.error();
    rc = *got;
  } else {
    auto got = clearNotResolvedResourceFields(id);
    if (!got) return got.error();
    rc = *got;
  }
  if (rc->HasNew()) {
    const model::ResourceState& s = rc->New();
    // Read through the body: the accessors hide a deleted copy's identities.
    const auto& b = s.Body();
    if (model::IsOriginal(b.resourceStatus) && b.canonicalID.IsSet()) {
      if (kxerr::Error err = dropCIDtoRID(model::TableOriginalResources, b.canonicalID)) return err;
    }
    if (b.topologicalID.IsSet()) {
      fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(b.topologicalID, 1));
    }
    if (b.originalResourceID.IsSet()) {
      fireEvent(std::make_shared<model::SystemEventRemoveResourceRef>(id, b.originalResourceID, 1));
      if (kxerr::Error err = removeOriginalListener(*this, *rc)) return err;
    }
  }
  fireEvent(std::make_shared<model::SystemEventDeleteResource>(id));
  return {};
}

kx::Result<ResourceStateChange*> Tx::clearNotResolvedResourceFields(model::ResourceID id) {
  auto got = loadAllFieldsForResource(id);
  if (!got) return kx::Err(got.error());
  ResourceStateChange* rc = *got;
  for (FieldStateChange* fc : rc->FieldChanges()) {
    if (fc->New().ResolvedValue().IsSet()) continue;
    fc->new_ = fc->old_.Clone();
    if (fc->HasNew()) fc->new_.ResetAssignedValue();
  }
  return rc;
}

// ---- Stage 9: writing the states ----------------------------------------

namespace {

// Drops the name records of the resource that still point at it, then its
// list of names.
kxerr::Error deleteResourceNames(Tx& tx, db::LLTx& t, model::ResourceID id) {
  model::ResourceIDToNames names{{}, id};
  auto found =
      t.GetValueIfExists(names.Key(), [&](db::ByteView v) { return names.UnmarshalValue(v); });
  if (!found) return found.error();
  if (!*found) return {};
  tx.countDBRead(names.Key().Size() + names.Value().Size());
  for (const model::ResourceName& name : names.Names) {
    auto rec = model::NewResourceIndex(name, model::TableResourceNameToID, model::ResourceID());
    auto holds =
        t.GetValueIfExists(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
    if (!holds) return holds.error();
    // A stale list may still carry a name that now belongs to another
    // resource.
    if (!*holds || rec.ResourceID() != id) continue;
    if (kxerr::Error err = tx.dropNameToRID(model::TableResourceNameToID, name)) return err;
  }
  return tx.dropRIDtoNames(id);
}

}  // namespace

kxerr::Error Tx::postWriteStates() {
  logger_.Debug("writing states to DB");
  auto deleteMetadata = [&](ResourceStateChange& rc) -> kxerr::Error {
    if (!settings_.resourceMetadata) return {};
    auto store = getResourceMetadataForChange(rc, true);
    if (!store) return store.error();
    return (*store)->Clear();
  };
  auto writeResource = [&](ResourceStateChange& rc) -> kxerr::Error {
    model::ResourceID id = rc.ResourceID();
    if (rc.IsNoop()) {
      if (resourcesNamed_.contains(id)) {
        if (kxerr::Error err = deleteResourceNames(*this, *t_, id)) return err;
      }
      if (resourceMetadata_.contains(id)) return deleteMetadata(rc);
      return {};
    }
    if (rc.IsRemoveFromDB()) {
      if (settings_.expensiveAssertions) {
        auto it = t_->PrefixIterator(db::Encoded(model::ResourceListenersPrefix(id)));
        bool listened = it->Valid();
        kxerr::Error walkErr = it->Err();
        it->Close();
        if (walkErr) return walkErr;
        if (listened) {
          logger_.Panic("resource cannot be removed as it has active listeners",
                        kxlog::String("resourceID", id.String()));
        }
      }
      if (kxerr::Error err = deleteResourceNames(*this, *t_, id)) return err;
      if (kxerr::Error err = deleteMetadata(rc)) return err;
      return dropResourceState(id);
    }
    if (rc.HasOld() && !rc.HasStateChanges()) return {};
    if (!rc.Held()) {
      if (rc.HasOld() || !rc.HasNew()) {
        return kxerr::Newf(
            "resource {:?} has no 'held' mark and is not created in current transaction",
            id.String());
      }
      logger_.Debug("new resource is not held at the end of transaction and is marked for removal",
                    kxlog::String("resourceID", id.String()));
      rc.Delete(now());
      if (kxerr::Error err = postHandleResourceMarkedDeleted(id, true)) {
        return kxerr::Newf("postHandleResourceMarkedDeleted({:?}): {}", id.String(), err);
      }
    }
    if (kxerr::Error err = countedSet(model::ResourceStateKey(id), &rc.New())) return err;
    if (!rc.HasOld() && rc.Held()) {
      if (kxerr::Error err =
              countedSet(model::NewResourceTypeIndex(rc.New().Type(), id), nullptr))
        return err;
    }
    if (rc.IsDelete()) return dropTypeToRID(rc.ResourceType(), id);
    return {};
  };
  std::vector<ResourceStateChange*> changes;
  changes.reserve(resourceStateChanges_.size());
  for (auto& [id, rc] : resourceStateChanges_) changes.push_back(rc.get());
  for (ResourceStateChange* rc : changes) {
    if (kxerr::Error err = writeResource(*rc)) return kxerr::Wrap(err, "cannot write states");
  }
  std::vector<FieldStateChange*> fields;
  fields.reserve(fieldIDIndex_.size());
  for (auto& [fid, fc] : fieldIDIndex_) fields.push_back(fc.get());
  for (FieldStateChange* fc : fields) {
    if (fc->IsNoop()) continue;
    kxerr::Error err;
    if (fc->IsBecameDeleted()) {
      if (settings_.expensiveAssertions) {
        auto it = t_->PrefixIterator(db::Encoded(model::FieldListenersPrefix(fc->FieldID())));
        bool listened = it->Valid();
        kxerr::Error walkErr = it->Err();
        it->Close();
        if (walkErr) return kxerr::Wrap(walkErr, "cannot write states");
        if (listened) {
          kxerr::Raise(kxerr::Newf("field {:?} cannot be removed as it has active listeners",
                                   fc->FieldID().String()));
        }
      }
      err = dropFieldState(fc->FieldID());
    } else if (fc->HasChanges()) {
      err = countedSet(model::FieldStateKey(fc->FieldID()), &fc->New());
    }
    if (err) return kxerr::Wrap(err, "cannot write states");
  }
  return {};
}

}  // namespace orvane::core::transaction
