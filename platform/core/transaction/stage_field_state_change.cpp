// The commit stages that work field by field. Before the resource stages:
// the counters of a resource that follow its service and input fields, which
// readiness, deduplication and the broken-inputs rule read. After them: for
// every changed field, the ban on losing a one-time-writable field of a live
// resource, the caching of a lost value, the holds on what the field refers
// to, the count of its topological identity, its listener records and the
// event that wakes its own listeners.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/field_info.h"
#include "platform/model/listeners.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

namespace {

// A stage may add changes while it runs; those are left to the stages that
// follow, so every stage walks a list taken first.
template <class Map>
std::vector<FieldStateChange*> snapshot(const Map& m) {
  // The list holds pointers to the changes, not copies: what a stage alters in an entry is seen by
  // the rest of the walk, and only entries added later are left out.
  std::vector<FieldStateChange*> out;
  out.reserve(m.size());
  for (const auto& [fid, fc] : m) out.push_back(&*fc);
  return out;
}

}  // namespace

// ---- Stage 3: service fields --------------------------------------------

kxerr::Error Tx::processServiceFieldCountersUpdate(FieldStateChange& fc) {
  // Only resolutions are counted; the set and broken counts stay as stored.
  if (fc.IsBecameResolved())
    return fc.ResourceChange().MutableNew().IncrementNumberOfServiceFieldsResolved();
  return {};
}

kxerr::Error Tx::postHandleServiceFieldStateChange() {
  logger_.Debug("handling service fields changes");
  for (FieldStateChange* fc : snapshot(fieldsOfType(model::FieldTypeService))) {
    // Counters only grow here: a deleted field takes nothing back from them, and a change without
    // effect adds nothing.
    if (fc->IsNoop() || fc->IsBecameDeleted()) continue;
    if (kxerr::Error err = processServiceFieldCountersUpdate(*fc)) {
      return kxerr::Wrap(err, "cannot handle service field changes");
    }
  }
  return {};
}

// ---- Stage 4: input fields ----------------------------------------------

void Tx::processInputFieldErrorChange(FieldStateChange& fc) {
  // One transition passes: from no error to an error. Keeping the same error is no change; E1 to
  // none and E1 to E2 both panic, so a field once counted as broken keeps the error it was counted
  // for.
  const model::ResourceID from = fc.Old().Error(), to = fc.New().Error();
  if (from == to) return;
  // The two differ here, so an unset new error means that the old one was set.
  if (!to.IsSet()) {
    logger_.Panic("transition forbidden: attempt to clear error in field",
                  kxlog::String("fieldID", fc.FieldID().String()));
  }
  if (from.IsSet()) {
    logger_.Panic("transition forbidden: attempt to change error in field",
                  kxlog::String("fieldID", fc.FieldID().String()),
                  kxlog::String("errorFrom", from.String()), kxlog::String("errorTo", to.String()));
  }
}

kxerr::Error Tx::processInputFieldTidChange(FieldStateChange& fc) {
  if (!fc.TopologicalIDChanged()) return {};
  model::ResourceState& r = fc.ResourceChange().MutableNew();
  // Two counters with different rules: the modification count rises at each change, the other only
  // when there was no ID before. A field going from none to T1 and in a later commit to T2 adds 2
  // to the former and 1 to the latter.
  r.IncrementInputFieldsTIdModCount(logger_.Get(), fc.ResourceID());
  if (!fc.Old().TopologicalID().IsSet()) return r.IncrementNumberOfInputsWithTId();
  return {};
}

kxerr::Error Tx::processInputFieldCidChange(FieldStateChange& fc) {
  if (!fc.CanonicalIDChanged()) return {};
  model::ResourceState& r = fc.ResourceChange().MutableNew();
  // As with topological IDs, a replaced ID counts as a modification but not as another input with
  // an ID.
  r.IncrementInputFieldsCIdModCount();
  if (!fc.Old().CanonicalID().IsSet()) return r.IncrementNumberOfInputsWithCId();
  return {};
}

kxerr::Error Tx::processInputFieldCountersUpdate(FieldStateChange& fc) {
  model::ResourceState& r = fc.ResourceChange().MutableNew();
  // Independent tests and not a chain, because one commit can bring several transitions at once:
  // an input assigned a finished value adds to set, resolved and final, one assigned an error to
  // set, broken and final.
  if (fc.IsBecameSet()) {
    if (kxerr::Error err = r.IncrementNumberOfInputFieldsSet()) return err;
  }
  if (fc.IsBecameResolved()) {
    if (kxerr::Error err = r.IncrementNumberOfInputFieldsResolved()) return err;
  }
  if (fc.IsBecameBroken()) {
    if (kxerr::Error err = r.IncrementNumberOfInputFieldsBroken()) return err;
  }
  if (fc.IsBecameFinal()) return r.IncrementNumberOfInputFieldsFinal();
  return {};
}

kxerr::Error Tx::postHandleInputFieldStateChange() {
  logger_.Debug("handling input fields changes");
  auto handle = [&](FieldStateChange& fc) -> kxerr::Error {
    // Goes first, so a forbidden error change panics before this field's counters move.
    processInputFieldErrorChange(fc);
    if (kxerr::Error err = processInputFieldTidChange(fc)) return err;
    if (kxerr::Error err = processInputFieldCidChange(fc)) return err;
    return processInputFieldCountersUpdate(fc);
  };
  for (FieldStateChange* fc : snapshot(fieldsOfType(model::FieldTypeInput))) {
    if (fc->IsNoop() || fc->IsBecameDeleted()) continue;
    if (kxerr::Error err = handle(*fc))
      return kxerr::Wrap(err, "cannot handle input fields changes");
  }
  return {};
}

// ---- Stage 8: every field -----------------------------------------------

kxerr::Error Tx::updateFieldResourceHoldCounters(FieldStateChange& fc) {
  // Compares what the field held with what it holds now, so a resource on both sides is left
  // alone. Moving a reference from x to y gives before {x} and after {y}: y gains a reference from
  // the owner at once, x gets a release event for 1.
  const std::vector<model::ResourceID> before = model::HeldResources(fc.Old());
  const std::vector<model::ResourceID> after = model::HeldResources(fc.New());
  auto holds = [](const std::vector<model::ResourceID>& v, model::ResourceID id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  auto run = [&]() -> kxerr::Error {
    for (model::ResourceID target : after) {
      if (holds(before, target)) continue;
      // Taken inside the transaction, so the new target is already held when the old one's release
      // runs.
      if (kxerr::Error err = addResourceReference(*this, fc.ResourceID(), target, 1)) return err;
    }
    // Released after the commit, so that a target whose last hold goes is
    // collected by a transaction of its own.
    for (model::ResourceID target : before) {
      if (holds(after, target)) continue;
      fireEvent(std::make_shared<model::SystemEventRemoveResourceRef>(fc.ResourceID(), target, 1));
    }
    return {};
  };
  kxerr::Error err = run();
  if (!err) return {};
  return kxerr::Wrapf(err, "failed to update field {:?} resource hold counters", fc.FieldID().String());
}

kxerr::Error Tx::processFieldTIDChange(FieldStateChange& fc) {
  if (!fc.TopologicalIDChanged()) return {};
  auto run = [&]() -> kxerr::Error {
    const model::TopologicalID after = fc.New().TopologicalID(), before = fc.Old().TopologicalID();
    // Old and new ID are handled separately, as either may be unset. The new one's counter goes up
    // within this transaction; the old one's goes down later, through an event, so a change from
    // T1 to T2 leaves T1 counted for a while.
    if (after.IsSet()) {
      if (db::IncrementResult inc = t_->IncrementCounter(after.RefCounter()); inc.err)
        return inc.err;
    }
    if (before.IsSet())
      fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(before, 1));
    return {};
  };
  kxerr::Error err = run();
  if (!err) return {};
  return kxerr::Wrapf(err, "failed to process field {:?} TID change", fc.FieldID().String());
}

kxerr::Error Tx::processFieldReferenceChange(FieldStateChange& fc) {
  if (!fc.ReferenceChanged()) return {};
  const model::FieldID& self = fc.FieldID();
  auto run = [&]() -> kxerr::Error {
    // Listener records are made only for references in effect, so only those are dropped. The old
    // side is cleared before the new one is written.
    if (auto [ref, effective] = fc.Old().ReferenceActive(); effective) {
      if (ref.IsFieldRef()) {
        model::FieldListener l(self, ref.FieldID());
        if (kxerr::Error err = dropFieldListener(l)) {
          return kxerr::Wrapf(err, "failed to delete old field listener {:?}", l.String());
        }
        logger_.Debug("field listener deleted", kxlog::String("listener", l.String()));
      }
      if (ref.IsResourceRef()) {
        model::ResourceListener l(self, ref.ResourceID());
        if (kxerr::Error err = dropResourceListener(l)) {
          return kxerr::Wrapf(err, "failed to delete old resource listener {:?}", l.String());
        }
        logger_.Debug("resource listener deleted", kxlog::String("listener", l.String()));
      }
    }
    if (auto [ref, effective] = fc.New().ReferenceActive(); effective) {
      // The record's key names both the listening field and its target, so the value stays empty.
      db::Empty empty;
      if (ref.IsFieldRef()) {
        model::FieldListener l(self, ref.FieldID());
        if (kxerr::Error err = t_->SetNewValue(l, &empty)) {
          return kxerr::Wrapf(err, "failed to create field listener {:?}", l.String());
        }
        logger_.Debug("field listener created");
      } else if (ref.IsResourceRef()) {
        model::ResourceListener l(self, ref.ResourceID());
        if (kxerr::Error err = t_->SetNewValue(l, &empty)) {
          return kxerr::Wrapf(err, "failed to create resource listener {:?}", l.String());
        }
        logger_.Debug("resource listener created");
      }
    }
    return {};
  };
  // The lambda brings its early returns together here, where the field's ID is added to the error.
  kxerr::Error err = run();
  if (!err) return {};
  return kxerr::Wrapf(err, "failed to process field {:?} reference change", self.String());
}

kxerr::Error Tx::postHandleAllFieldStateChange() {
  logger_.Debug("handling all field changes");
  auto handle = [&](FieldStateChange& fc) -> kxerr::Error {
    const model::ResourceState& owner = fc.ResourceChange().New();
    // A one-time-writable field may go only together with its owner; the owner is read as the
    // resource stages left it.
    if (fc.FieldType().IsOTW() && fc.New().IsDeleted() && !owner.IsDeleted())
      return kxerr::New("can't delete one time writable field");
    if (kxerr::Error err = processFieldCache(fc)) return err;
    if (kxerr::Error err = updateFieldResourceHoldCounters(fc)) return err;
    if (kxerr::Error err = processFieldTIDChange(fc)) return err;
    if (kxerr::Error err = processFieldReferenceChange(fc)) return err;
    // A change of the cache period alone wakes nobody.
    if (fc.IsIDsOrValueChange() || fc.IsFinalChange())
      fireEvent(std::make_shared<model::SystemEventFieldStateChanged>(fc.FieldID()));
    return {};
  };
  // Unlike the service and input stages, this walk skips neither no-ops nor deletions: a deleted
  // field may still have holds to release and a listener record to drop.
  for (FieldStateChange* fc : snapshot(field_id_index_)) {
    if (kxerr::Error err = handle(*fc))
      return kxerr::Wrap(err, "failed to handle all fields changes");
  }
  return {};
}

}  // namespace orvane::core::transaction
