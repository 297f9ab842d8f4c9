// Field operations: creation with every precondition per field type, the
// assignments of references and errors, reset, deletion and the reads. All
// of them change only new copies in the working set; what an assignment
// means for the graph is worked out at commit.
#include <algorithm>
#include <string>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/tx.h"
#include "platform/interfaces/lifecycle/lifecycle.h"

namespace orvane::core::transaction {

namespace {

// Adds one to the counter that belongs to the type and passes on its error when the counter cannot
// grow. The caller runs it on a clone, so a failure here costs nothing.
kxerr::Error CountField(model::ResourceState& r, model::FieldType t) {
  if (t == model::FieldTypeInput) return r.IncrementNumberOfInputFields();
  if (t == model::FieldTypeOutput) return r.IncrementNumberOfOutputFields();
  if (t == model::FieldTypeService) return r.IncrementNumberOfServiceFields();
  // The remaining types have no counter here, so the state is only touched.
  r.Touch();
  return {};
}

}  // namespace

// Creates the field and updates the parent's counters. isExternalCall is true from CreateField and
// false for the error field; it only decides whether the right to create outputs is checked.
// Reserved names are not refused here, which is what lets createResourceErrorField use one.
kxerr::Error Tx::createFieldWithCaller(const model::FieldID& fid, model::FieldType type,
                                       bool isExternalCall) {
  if (kxerr::Error err = checkWritable("CreateField")) return err;
  if (kxerr::Error err = fid.Validate()) {
    return kxerr::Newf("field {:?} validation failed: {}", fid.String(), err);
  }
  if (type == model::FieldTypeUnknown) {
    return kxerr::Newf("field {:?} validation failed: wrong field type: {:?}", fid.String(),
                       type.String());
  }
  model::ResourceID rid = fid.ResourceID();
  auto got = getResourceStateChange(rid);
  if (!got)
    return kxerr::Newf("cannot get parent resource of field {:?}: {}", fid.String(), got.error());
  // This reference is used across the field lookups and setFieldState below, so entries of the
  // working set must keep their address while others are added.
  ResourceStateChange& rc = **got;
  if (!rc.IsNewLive())
    return kxerr::Wrapf(interfaces::itx::ErrResourceDoesNotExists, "resource {:?}", rid.String());

  auto checks = [&]() -> kxerr::Error {
    // From here on the order matters: features first, then the existing field, then the locks,
    // then the counter and the writes.
    model::ResourceCoreFeatures features = rc.New().Features();
    // The error field is let through even on a resource that can have no fields, so that an error
    // can still be recorded on it.
    if (!features.Fields() && fid.Name() != kResourceErrorField) {
      return kxerr::Newf("resource {:?} can't have fields", rid.String());
    }
    // Service fields need the IO feature as well and are named apart from IsIO.
    if (!features.IO() && (type.IsIO() || type == model::FieldTypeService)) {
      return kxerr::Newf("resource {:?} can't have IO fields ({:?} is IO field)", rid.String(),
                         type.String());
    }
    if (type == model::FieldTypeOutput && isExternalCall) {
      if (kxerr::Error err = assertResourceCanCreateOutputs(rid)) return err;
    }
    // Looked up before the locks are tested, so creating a live field again succeeds even on a
    // locked resource. A field that never existed also reads as deleted here, which lets creation
    // go on.
    auto fc = getFieldStateChange(fid);
    if (!fc) return kxerr::Newf("cannot get field {:?} state change: {}", fid.String(), fc.error());
    // An existing live field stays as it is, whatever type was asked for.
    if (!(*fc)->New().IsDeleted()) return {};
    if (type == model::FieldTypeOutput && rc.New().LockedOutputs()) {
      return kxerr::Newf("resource {:?} outputs are locked", rid.String());
    }
    // Service fields have no lock of their own and follow the inputs lock.
    if ((type == model::FieldTypeInput || type == model::FieldTypeService) &&
        rc.New().LockedInputs()) {
      return kxerr::Newf("resource {:?} inputs are locked", rid.String());
    }
    // The counter is checked first so that an overflow leaves the field alone.
    model::ResourceState counted = rc.New().Clone();
    if (kxerr::Error err = CountField(counted, type)) return err;
    // Can still fail, which is why the raised counter stays in the clone until this has succeeded.
    auto set = setFieldState(fid, model::NewEmptyFieldState(type, now()));
    if (!set) return set.error();
    // Replaces the whole new copy of the resource, so a change made to it after the clone was
    // taken would be lost here.
    rc.MutableNew() = std::move(counted);
    if (logger_.Enabled(kxlog::Level::kDebug)) {
      logger_.Debug("new field created", kxlog::String("fieldID", fid.String()),
                    kxlog::String("fieldType", type.String()));
    }
    return {};
  };
  kxerr::Error err = checks();
  if (!err) return {};
  return kxerr::Wrapf(err, "resource type of \"from\" {:?}", rc.ResourceType().String());
}

// Entry point for callers: refuses reserved names first, then creates with the external checks on.
// Both kinds of failure get the same prefix.
kxerr::Error Tx::CreateField(const model::FieldID& fieldID, model::FieldType fieldType) {
  kxerr::Error err = refuseReservedFieldName(fieldID.Name());
  if (!err) err = createFieldWithCaller(fieldID, fieldType, true);
  if (!err) return {};
  return kxerr::Wrapf(err, "cannot create field {:?} of type {:?}", fieldID.String(),
                      fieldType.String());
}

// Goes straight to createFieldWithCaller and so past the reserved name check. Since a live field
// is left as it is, calling this twice for a resource yields the same field id both times.
kx::Result<model::FieldID> Tx::createResourceErrorField(model::ResourceID rid) {
  model::FieldID fid = rid.Field(std::string(kResourceErrorField));
  if (kxerr::Error err = createFieldWithCaller(fid, model::FieldTypeGenericOTW, false)) {
    return kx::Err(kxerr::Newf("failed to create error field {:?}: {}", fid.String(), err));
  }
  return fid;
}

// Common frame of the assignments, the reset and child creation. The action edits the new copies
// of the field and its resource in place and returns whether the reference needs resolving.
// Nothing is rolled back when it fails, so an action must finish its checks before it changes
// anything.
kxerr::Error Tx::updateFieldValue(const model::FieldID& fid, const FieldAction& action) {
  if (kxerr::Error err = checkWritable("updateFieldValue")) {
    return kxerr::Wrapf(err, "failed to update field {:?} value", fid.String());
  }
  auto got = getFieldStateChange(fid);
  if (!got) return kxerr::Wrapf(got.error(), "failed to update field {:?} value", fid.String());
  FieldStateChange& fc = **got;
  auto run = [&]() -> kxerr::Error {
    // A change entry may belong to a deleted or absent field, so its presence alone does not allow
    // an update.
    if (kxerr::Error err = assertFieldExists(fid)) return err;
    auto updated = action(fc.MutableNew(), fc.ResourceChange().MutableNew());
    if (!updated) return updated.error();
    // Reached only on success; a refused action leaves the flag from an earlier update as it was.
    fc.resolve_reference_ = *updated;
    return {};
  };
  kxerr::Error err = run();
  if (!err) return {};
  return kxerr::Wrapf(err, "failed to update field {:?} value (resource type {:?})", fid.String(),
                      fc.ResourceChange().ResourceType().String());
}

// Checks run from the field itself to the target and then to the field's resource, and the writes
// come last. Assigning the value the field already has is a success without change, even on a
// one-time writable field, because that test comes before the one for an existing value.
kxerr::Error Tx::AssignFieldResourceRef(const model::FieldID& fieldID, model::ResourceID ref) {
  return updateFieldValue(
      fieldID, [&](model::FieldState& field, model::ResourceState& resource) -> kx::Result<bool> {
        model::Reference active = field.Reference();
        // The second half covers a field that points to another field: if that reference has
        // already resolved to this resource, nothing needs to change.
        if ((!active.IsFieldRef() && active.ResourceID() == ref) || field.ResolvedValue() == ref)
          return false;
        model::FieldType type = field.FieldType();
        if (type.IsOTW() && !field.IsEmpty()) return kx::Err(interfaces::itx::ErrFieldHasValue);
        if (kxerr::Error err = assertResourceExists(ref)) {
          // Only the missing target gets a message that names it; other errors pass on as they
          // are.
          if (kxerr::Is(err, interfaces::itx::ErrResourceNotExists)) {
            err = kxerr::WithMessagef(
                err, "wrong resource reference: target resource {:?} does not exist", ref.String());
          }
          return kx::Err(err);
        }
        if (kxerr::Error err = assertRefTargetIsNotImmuneToGC(ref)) return kx::Err(err);
        // Deduplication matters for IO fields only, so other field types may point to targets that
        // this check would refuse.
        if (type.IsIO()) {
          if (kxerr::Error err =
                  assertRefTargetIsNotImmuneToDeduplication(fieldID.ResourceID(), ref)) {
            return kx::Err(err);
          }
        }
        if (type == model::FieldTypeOutput) {
          if (kxerr::Error err = assertResourceCanSetOutputs(fieldID.ResourceID()))
            return kx::Err(err);
        }
        // Counted after all other checks have passed, so a refused assignment never counts as an
        // assigned input.
        if (type == model::FieldTypeInput) {
          if (kxerr::Error err = resource.IncrementNumberOfInputFieldsAssigned())
            return kx::Err(err);
        }
        field.AssignResourceRef(ref);
        logger_.Debug("field assigned", kxlog::String("fieldID", fieldID.String()),
                      kxlog::String("reference", field.Reference().String()));
        return true;
      });
}

// Follows the same order as AssignFieldResourceRef, with other rules for the target: the field
// must exist, must not be dynamic, and its resource must not be immune to GC. There is no
// deduplication check on this path.
kxerr::Error Tx::AssignFieldFieldRef(const model::FieldID& fieldID, const model::FieldID& ref) {
  return updateFieldValue(
      fieldID, [&](model::FieldState& field, model::ResourceState& resource) -> kx::Result<bool> {
        // Compares the reference only. A field that has resolved to the same value by another
        // route is still assigned anew.
        if (field.Reference() == model::NewFieldReference(ref)) return false;
        model::FieldType type = field.FieldType();
        if (type.IsOTW() && !field.IsEmpty()) return kx::Err(interfaces::itx::ErrFieldHasValue);
        if (kxerr::Error err = assertFieldExists(ref)) {
          if (kxerr::Is(err, interfaces::itx::ErrFieldNotExists)) {
            err = kxerr::WithMessagef(
                err, "wrong field reference: target field {:?} does not exist", ref.String());
          }
          return kx::Err(err);
        }
        if (kxerr::Error err = assertRefTargetIsNotDynamicField(ref)) return kx::Err(err);
        if (kxerr::Error err = assertRefTargetIsNotImmuneToGC(ref.ResourceID()))
          return kx::Err(err);
        if (type == model::FieldTypeOutput) {
          if (kxerr::Error err = assertResourceCanSetOutputs(fieldID.ResourceID()))
            return kx::Err(err);
        }
        if (type == model::FieldTypeInput) {
          if (kxerr::Error err = resource.IncrementNumberOfInputFieldsAssigned())
            return kx::Err(err);
        }
        field.AssignFieldRef(ref);
        logger_.Debug("field assigned", kxlog::String("fieldID", fieldID.String()),
                      kxlog::String("reference", field.Reference().String()));
        return true;
      });
}

// Picks the assignment by the kind of reference. One that is neither kind is raised and not
// returned, and since no return follows, Raise must not come back.
kxerr::Error Tx::AssignFieldRef(const model::FieldID& fieldID, const model::Reference& ref) {
  if (ref.IsFieldRef()) return AssignFieldFieldRef(fieldID, ref.FieldID());
  if (ref.IsResourceRef()) return AssignFieldResourceRef(fieldID, ref.ResourceID());
  kxerr::Raise(kxerr::Newf(
      "unknown ref: model.Reference{{FieldID:model.FieldID{{Name:{:?}, ResourceID:{}}}, "
      "ResourceID:{}}}",
      ref.FieldID().Name(), ref.FieldID().ResourceID().Uint64(), ref.ResourceID().Uint64()));
}

kxerr::Error Tx::AssignFieldError(const model::FieldID& fieldID, model::ResourceID errRef) {
  return updateFieldValue(
      fieldID, [&](model::FieldState& field, model::ResourceState&) -> kx::Result<bool> {
        // The transition takes 0 for a broken invariant; a caller's 0 is refused
        // here, before anything changes.
        if (!errRef.IsSet()) return kx::Err(kxerr::New("error resource ID is not set"));
        // Only a resolved value blocks the error. A field whose reference has not resolved yet can
        // still be given one.
        if (field.ResolvedValue().IsSet()) return kx::Err(interfaces::itx::ErrFieldHasValue);
        interfaces::lifecycle::SetFieldError(field, errRef);
        logger_.Debug("field error assigned", kxlog::String("fieldID", fieldID.String()),
                      kxlog::String("errorID", errRef.String()));
        return true;
      });
}

// Clears the field for a new assignment. Types that may be written once are refused, since a reset
// would open them to a second value.
kxerr::Error Tx::ResetField(const model::FieldID& fID) {
  return updateFieldValue(
      fID, [&](model::FieldState& field, model::ResourceState&) -> kx::Result<bool> {
        if (field.FieldType().IsOTW()) return kx::Err(kxerr::New("field is one time writable"));
        field.Reset();
        logger_.Debug("field value reset", kxlog::String("fieldID", fID.String()));
        return true;
      });
}

// Deleting is repeatable: a field that is already deleted, or never existed, gives success. That
// test comes before the type check, so the restriction to multi-time writable types applies to
// live fields only.
kxerr::Error Tx::DeleteField(const model::FieldID& fID) {
  auto del = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("DeleteField")) return err;
    auto fc = getFieldStateChange(fID);
    if (!fc) return fc.error();
    if ((*fc)->New().IsDeleted()) return {};
    if (!(*fc)->FieldType().IsMTW())
      return kxerr::New("only multi-time writable fields can be deleted");
    return markFieldDeleted(fID);
  };
  return kxerr::Wrapf(del(), "cannot delete field {:?}", fID.String());
}

// Reads the new copy, so changes made earlier in this transaction are visible. The resource's
// features go into the conversion, and a state that yields no info is reported as a missing field.
kx::Result<model::FieldInfo> Tx::GetFieldInfo(const model::FieldID& fID) {
  auto fc = getFieldStateChange(fID);
  if (!fc) return kx::Err(fc.error());
  auto info = (*fc)->New().ToFieldInfo(fID, (*fc)->ResourceChange().New().Features());
  if (!info) return kx::Err(interfaces::itx::ErrFieldNotExists);
  return std::move(*info);
}

// The working set is asked first because it overrides storage: a field deleted in this transaction
// still has its stored key, yet the answer is false. A field without an entry is answered from its
// key alone, and no entry is made for it.
kx::Result<bool> Tx::FieldExists(const model::FieldID& fID) {
  if (auto it = field_id_index_.find(fID); it != field_id_index_.end())
    return !it->second->New().IsDeleted();
  return t_->KeyExists(model::FieldStateKey(fID));
}

// Loads the resource's fields into the working set and lists them from there, so uncommitted
// fields are included and deleted ones are left out.
kx::Result<std::vector<model::FieldInfo>> Tx::GetFields(model::ResourceID rid) {
  auto rc = loadAllFieldsForResource(rid);
  if (!rc) return kx::Err(rc.error());
  std::vector<model::FieldInfo> out;
  model::ResourceCoreFeatures features = (*rc)->New().Features();
  for (const FieldStateChange* fc : (*rc)->FieldChanges()) {
    if (fc->New().IsDeleted()) continue;
    if (auto info = fc->New().ToFieldInfo(fc->FieldID(), features)) out.push_back(std::move(*info));
  }
  return out;
}

// Iterates over the stored keys, unlike GetFields, so changes that exist only in the working set
// do not show up here.
kx::Result<std::unique_ptr<interfaces::itx::FieldIterator>> Tx::ListFields(model::ResourceID rID,
                                                               const model::FieldID& startFrom) {
  auto rc = getResourceStateChange(rID);
  if (!rc) return kx::Err(kxerr::Newf("ListFields: {}", rc.error()));
  // A resource that is absent in its new copy may still have stored fields; the features to
  // describe them then come from the old copy.
  model::ResourceCoreFeatures features =
      (*rc)->New().IsAbsent() ? (*rc)->Old().Features() : (*rc)->New().Features();
  auto it = t_->PrefixIterator(model::FieldStateKeyPrefix(rID));
  // Only the name of startFrom counts; its resource is replaced by rID. An empty name starts at
  // the first field.
  if (!startFrom.Name().empty()) {
    if (kxerr::Error err = it->Seek(model::FieldStateKey(rID.Field(startFrom.Name())))) {
      // The iterator has not been handed on yet, so it is closed here before the error returns.
      it->Close();
      return kx::Err(err);
    }
  }
  // One function decodes the key, the other key and value. The second captures the features by
  // value because the iterator is used after this call has returned.
  auto parser = db::KVParser<model::FieldID, model::FieldInfo>(
      [](db::PrefixIterator& i) -> kx::Result<model::FieldID> {
        model::FieldStateKey key;
        if (kxerr::Error err = i.Key([&](db::ByteView k) { return key.UnmarshalBinary(k); }))
          return kx::Err(err);
        return key.FieldId();
      },
      [features](db::PrefixIterator& i) -> kx::Result<model::FieldInfo> {
        model::FieldStateKey key;
        if (kxerr::Error err = i.Key([&](db::ByteView k) { return key.UnmarshalBinary(k); }))
          return kx::Err(err);
        model::FieldState state;
        if (kxerr::Error err = i.Value([&](db::ByteView v) { return state.UnmarshalBinary(v); })) {
          return kx::Err(err);
        }
        return std::move(*state.ToFieldInfo(key.FieldId(), features));
      });
  return db::NewParsedIterator<model::FieldID, model::FieldInfo>(std::move(it), std::move(parser));
}

// Gathers the error of each field of the given types, keyed and ordered by field id. With only the
// input type asked for, an output's error is left out.
kx::Result<std::map<model::FieldID, model::ResourceID>> Tx::collectFieldErrors(
    ResourceStateChange& rc, const std::vector<model::FieldType>& types) {
  // Called to complete the field list that rc holds, so rc must be the working set's own entry;
  // the returned value serves only to detect failure.
  auto loaded = loadAllFieldsForResource(rc.ResourceID());
  if (!loaded) return kx::Err(loaded.error());
  std::map<model::FieldID, model::ResourceID> out;
  for (const FieldStateChange* fc : rc.FieldChanges()) {
    const model::FieldState& s = fc->New();
    if (!s.HasError()) continue;
    if (std::find(types.begin(), types.end(), s.FieldType()) == types.end()) continue;
    // A deleted field's error reads as 0.
    out[fc->FieldID()] = s.Error();
  }
  return out;
}

}  // namespace orvane::core::transaction
