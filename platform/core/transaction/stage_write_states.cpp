// The commit stage that writes every changed state with its type index,
// names and metadata, after the resource and field stages. Resource and
// field state records are written nowhere else.
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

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
      if (resources_named_.contains(id)) {
        if (kxerr::Error err = deleteResourceNames(*this, *t_, id)) return err;
      }
      if (resource_metadata_.contains(id)) return deleteMetadata(rc);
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
  changes.reserve(resource_state_changes_.size());
  for (auto& [id, rc] : resource_state_changes_) changes.push_back(rc.get());
  for (ResourceStateChange* rc : changes) {
    if (kxerr::Error err = writeResource(*rc)) return kxerr::Wrap(err, "cannot write states");
  }
  std::vector<FieldStateChange*> fields;
  fields.reserve(field_id_index_.size());
  for (auto& [fid, fc] : field_id_index_) fields.push_back(fc.get());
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
