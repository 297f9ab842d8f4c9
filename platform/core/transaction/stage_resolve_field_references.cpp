// Reference resolution at commit: every field whose reference changed, or
// that a listener marked, takes over what its target offers now (identities,
// value and finality, or the target's error). A target that cannot offer a
// value yet leaves the field waiting for the next commit that marks it.
#include <vector>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/stage_resolve_field_references.h"
#include "platform/interfaces/lifecycle/lifecycle.h"

namespace orvane::core::transaction {

namespace {

// Each resolution path calls this before it looks at the target's error, so a field that ends up
// with an error still takes over the target's topological ID.
void takeTargetTID(FieldStateChange& fc, const model::TopologicalID& target) {
  interfaces::lifecycle::SetFieldTIDbyReference(fc.MutableNew(), fc.SupportsDeduplication(), target);
}

// A field that holds a CID refuses a different one from its target: the
// field gets a CID-conflict error and the commit goes on.
kxerr::Error takeTargetCID(Tx& tx, FieldStateChange& fc, const model::CanonicalID& target,
                           bool& conflict) {
  // The caller must read both results. An empty error with conflict set means the field now
  // carries an error and must not go on to take a value.
  conflict = false;
  // Both are read before SetFieldCID works on the field, so the log line tells what the field held
  // before the attempt.
  model::CanonicalID current = fc.New().CanonicalID();
  bool recovered = fc.New().IsCIDRecovered();
  if (interfaces::lifecycle::SetFieldCID(fc.MutableNew(), target, false) != interfaces::lifecycle::SetCIDConflict) return {};
  conflict = true;
  // Asks for the field's AID->CID record to be cleared, the one change
  // processTopologyFieldAIDtoCIDChange allows on an existing record.
  fc.ScheduleClearAIDtoCID();
  tx.Logger().Error("CID Conflict", kxlog::String("fieldCID", current.String()),
                    kxlog::Bool("isRecovered", recovered),
                    kxlog::String("targetCID", target.String()));
  // The error returned here means that recording the conflict failed. The conflict itself is
  // reported through the flag.
  return setFieldCIDConflictError(tx, fc, target);
}

// Resolution of inputs and outputs: topological ID, then the target's error, then CID, then value.
// Each step may end the work, and the value comes last so that a field with an error or a conflict
// takes none.
kxerr::Error resolveIOFieldRef(Tx& tx, FieldStateChange& fc, const model::FieldState& ref) {
  model::FieldType type = fc.FieldType();
  if (type != model::FieldTypeInput && type != model::FieldTypeOutput) {
    tx.Logger().Panic("attempt to resolve non-IO field with IO resolution logic",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("fieldType", type.String()));
  }
  takeTargetTID(fc, ref.TopologicalID());
  // An input or output takes the error alone, even if the target also has a value. Other field
  // types differ, see resolveCommonFieldRef.
  if (ref.HasError()) {
    interfaces::lifecycle::SetFieldError(fc.MutableNew(), ref.Error());
    return {};
  }
  bool conflict = false;
  // On a conflict err is empty, so this returns success and the commit goes on with the error kept
  // in the field.
  if (kxerr::Error err = takeTargetCID(tx, fc, ref.CanonicalID(), conflict); err || conflict) {
    return err;
  }
  // The check is made when the field is about to get its first value. A refusal becomes an error
  // of the field, while a failure to load the value's resource fails the stage.
  if (!fc.New().HasResolvedValue() && ref.HasResolvedValue()) {
    auto value = tx.getResourceStateChange(ref.ResolvedValue());
    if (!value) return value.error();
    if (kxerr::Error refused = fc.CanResolveTo(**value)) {
      return setFieldReferenceError(tx, fc, ref.ResolvedValue(), refused.Text());
    }
  }
  // Also reached when the field already has its value, so that the target's finality is passed on.
  return interfaces::lifecycle::SetFieldResolved(fc.FieldID(), fc.MutableNew(), ref.ResolvedValue(),
                                     ref.IsFinal());
}

// For fields that are neither input nor output. The value is taken without asking CanResolveTo.
kxerr::Error resolveCommonFieldRef(Tx& tx, FieldStateChange& fc, const model::FieldState& ref) {
  takeTargetTID(fc, ref.TopologicalID());
  if (ref.HasError()) {
    interfaces::lifecycle::SetFieldError(fc.MutableNew(), ref.Error());
    // Here an error does not hide the value: a field without one takes both from a target that has
    // both.
    if (!fc.New().HasResolvedValue() && ref.HasResolvedValue()) {
      return interfaces::lifecycle::SetFieldResolved(fc.FieldID(), fc.MutableNew(), ref.ResolvedValue(),
                                         ref.IsFinal());
    }
    return {};
  }
  bool conflict = false;
  if (kxerr::Error err = takeTargetCID(tx, fc, ref.CanonicalID(), conflict); err || conflict) {
    return err;
  }
  return interfaces::lifecycle::SetFieldResolved(fc.FieldID(), fc.MutableNew(), ref.ResolvedValue(),
                                     ref.IsFinal());
}

kxerr::Error resolveFieldFieldRef(Tx& tx, FieldStateChange& fc, const model::Reference& ref) {
  if (!ref.IsFieldRef()) {
    tx.Logger().Panic("attempt to resolve non-field reference with field algorithm",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("reference", ref.String()));
  }
  auto resolve = [&]() -> kxerr::Error {
    auto target = tx.getFieldStateChange(ref.FieldID());
    if (!target) return target.error();
    const FieldStateChange& t = **target;
    // A deleted field, or a field of a deleted resource, offers nothing. The referring field keeps
    // its state, without even the topological ID, and the stage continues.
    if (t.New().IsDeleted() || t.ResourceChange().New().IsDeleted()) {
      tx.Logger().Debug("field update by reference was skipped: target is deleted",
                        kxlog::String("fieldID", fc.FieldID().String()),
                        kxlog::String("fieldRef", ref.FieldID().String()));
      return {};
    }
    model::FieldType type = fc.FieldType();
    // The type of the referring field decides, not that of the target.
    kxerr::Error err = (type == model::FieldTypeInput || type == model::FieldTypeOutput)
                           ? resolveIOFieldRef(tx, fc, t.New())
                           : resolveCommonFieldRef(tx, fc, t.New());
    if (err) return err;
    // Asks for the transition, so the listener is removed in the commit that resolves the field
    // and not again in later ones.
    if (fc.IsBecameResolved()) {
      if (kxerr::Error err = removeFieldCIDListener(tx, fc)) return err;
    }
    const model::FieldState& s = fc.New();
    tx.Logger().Debug("field was updated by field reference",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("fieldRef", ref.FieldID().String()),
                      kxlog::String("TID", s.TopologicalID().String()),
                      kxlog::String("TIDofAssigned", s.TIDofAssigned().String()),
                      kxlog::String("CID", s.CanonicalID().String()),
                      kxlog::String("resolvedValue", s.ResolvedValue().String()),
                      kxlog::String("error", s.Error().String()), kxlog::Bool("isFinal", s.IsFinal()));
    return {};
  };
  return kxerr::Wrapf(resolve(), "failed to resolve field reference of {:?}",
                      fc.FieldID().String());
}

// The target is a resource, which is itself the value: rid becomes the resolved value and the
// resource's status gives the finality. There is one path for all field types.
kxerr::Error resolveFieldResourceRef(Tx& tx, FieldStateChange& fc, const model::Reference& ref) {
  if (!ref.IsResourceRef()) {
    tx.Logger().Panic("attempt to resolve non-resource reference with resource algorithm",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("reference", ref.String()));
  }
  model::ResourceID rid = ref.ResourceID();
  auto resolve = [&]() -> kxerr::Error {
    auto target = tx.getResourceStateChange(rid);
    if (!target) return target.error();
    ResourceStateChange& r = **target;
    if (r.New().IsDeleted()) {
      tx.Logger().Debug("field update by reference was skipped: target is deleted",
                        kxlog::String("fieldID", fc.FieldID().String()),
                        kxlog::String("resourceRef", rid.String()));
      return {};
    }
    takeTargetTID(fc, r.New().TopologicalID());
    // A resource in error is not taken as a value. The field gets the ID of its error resource
    // instead.
    if (model::IsError(r.New().Status())) {
      auto errID = tx.GetResourceErrorID(rid);
      if (!errID) return errID.error();
      if (!errID->IsSet()) {
        // The transition takes 0 for a broken invariant: refuse it here so
        // that the commit fails instead of the process.
        return kxerr::Newf("resource {:?} is in error without an error resource", rid.String());
      }
      interfaces::lifecycle::SetFieldError(fc.MutableNew(), *errID);
      return {};
    }
    // Unlike the input and output path above, this asks every time, also when the field already
    // holds a value.
    if (kxerr::Error refused = fc.CanResolveTo(r)) {
      return setFieldReferenceError(tx, fc, rid, refused.Text());
    }
    if (kxerr::Error err = interfaces::lifecycle::SetFieldResolved(fc.FieldID(), fc.MutableNew(), rid,
                                                       model::IsFinal(r.New().Status()))) {
      return err;
    }
    // The CID is taken after the value here, the reverse of the order for field references.
    bool conflict = false;
    if (kxerr::Error err = takeTargetCID(tx, fc, r.New().CanonicalID(), conflict); err || conflict) {
      return err;
    }
    if (fc.IsBecameResolved()) {
      if (kxerr::Error err = removeFieldCIDListener(tx, fc)) return err;
    }
    const model::FieldState& s = fc.New();
    tx.Logger().Debug("field was updated by resource reference",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("TID", s.TopologicalID().String()),
                      kxlog::String("CID", s.CanonicalID().String()),
                      kxlog::String("resolvedValue", s.ResolvedValue().String()),
                      kxlog::String("error", s.Error().String()), kxlog::Bool("isFinal", s.IsFinal()));
    return {};
  };
  return kxerr::Wrapf(resolve(), "failed to resolve resource reference of {:?}",
                      fc.FieldID().String());
}

}  // namespace

// Dispatches on the kind of reference. A reference that is neither to a field nor to a resource is
// left as it is and counts as success.
kxerr::Error resolveFieldRef(Tx& tx, FieldStateChange& fc) {
  // A copy, since the resolution changes the field's state while ref is still in use.
  model::Reference ref = fc.New().Reference();
  if (ref.IsFieldRef()) return resolveFieldFieldRef(tx, fc, ref);
  if (ref.IsResourceRef()) return resolveFieldResourceRef(tx, fc, ref);
  return {};
}

kxerr::Error Tx::postResolveFieldReferences() {
  logger_.Debug("resolving fields references");
  // Fields the resolution loads while the stage runs are not resolved by
  // this pass (and the index may grow under the walk).
  std::vector<FieldStateChange*> changes;
  changes.reserve(field_id_index_.size());
  // The pointers lead to the states the index entries hold, not to the entries, so they do not
  // depend on where the index keeps its entries.
  for (auto& [fid, fc] : field_id_index_) changes.push_back(fc.get());
  for (FieldStateChange* fc : changes) {
    // Tested at the field's turn, not when the list was made, so the effect of fields resolved
    // earlier in this pass is seen.
    if (fc->New().IsDeleted() || fc->ResourceChange().New().IsDeleted()) continue;
    if (!fc->ShouldResolveReference()) continue;
    // Conflicts, refused values and deleted targets come back as an empty error, so one such field
    // does not keep the rest from being resolved. Other failures end the pass.
    if (kxerr::Error err = resolveFieldRef(*this, *fc)) {
      return kxerr::Wrap(err, "cannot resolve field references");
    }
  }
  return {};
}

}  // namespace orvane::core::transaction
