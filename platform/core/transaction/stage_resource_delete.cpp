// The commit stage over deletions, first of the post-processing: holder
// checks, the fields of a resource removed from storage marked deleted, and
// for a resource marked deleted the released identities and references and
// the events that finish its deletion later.
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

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
  changes.reserve(resource_state_changes_.size());
  for (auto& [id, rc] : resource_state_changes_) changes.push_back(rc.get());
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

}  // namespace orvane::core::transaction
