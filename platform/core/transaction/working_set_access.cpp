// How states enter the working set: the working set first, storage second,
// and absence cached like any other state.
#include <utility>

#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {

kx::Result<ResourceStateChange*> Tx::getResourceStateChange(model::ResourceID id) {
  if (auto it = resource_state_changes_.find(id); it != resource_state_changes_.end()) {
    countResourceRead(nullptr, false);
    return it->second.get();
  }
  model::ResourceState old;
  auto found = t_->GetValueIfExists(model::ResourceStateKey(id),
                                    [&](db::ByteView data) { return old.UnmarshalBinary(data); });
  if (!found)
    return kx::Err(kxerr::Newf("failed to get resource {:?}: {}", id.String(), found.error()));
  countResourceRead(*found ? &old : nullptr, true);
  model::ResourceState nw = old.Clone();
  auto rc = std::make_unique<ResourceStateChange>(id, std::move(old), std::move(nw), true);
  ResourceStateChange* p = rc.get();
  resource_state_changes_.emplace(id, std::move(rc));
  return p;
}

bool Tx::createdHere(model::ResourceID id) const {
  auto it = resource_state_changes_.find(id);
  return it != resource_state_changes_.end() && it->second->IsCreate();
}

kx::Result<model::ResourceState*> Tx::getResourceStateRef(model::ResourceID id) {
  auto rc = getResourceStateChange(id);
  if (!rc) return kx::Err(rc.error());
  if (!(*rc)->HasNew()) return static_cast<model::ResourceState*>(nullptr);
  return &(*rc)->MutableNew();
}

ResourceStateChange* Tx::setNewResourceState(model::ResourceID id, model::ResourceState state) {
  if (resource_state_changes_.contains(id)) {
    logger_.Panic("attempt to replace state for existing resource",
                  kxlog::String("resourceID", id.String()));
  }
  bool held = !state.Features().GC();
  auto rc =
      std::make_unique<ResourceStateChange>(id, model::ResourceState(), std::move(state), held);
  ResourceStateChange* p = rc.get();
  resource_state_changes_.emplace(id, std::move(rc));
  return p;
}

void Tx::markResourceDeleted(ResourceStateChange& change) {
  if (!change.HasNew()) return;
  change.new_ = change.old_.Clone();
  if (change.HasNew()) change.new_.SetDeleted(now());
  logger_.Debug("resource was marked as 'deleted'",
                kxlog::String("resourceID", change.ResourceID().String()));
}

FieldStateChange* Tx::enterFieldChange(model::FieldID fid, model::FieldState old,
                                       ResourceStateChange* rc) {
  model::FieldState nw = old.Clone();
  auto fc = std::make_unique<FieldStateChange>(fid, std::move(old), std::move(nw), rc);
  FieldStateChange* p = fc.get();
  field_id_index_.emplace(std::move(fid), std::move(fc));
  indexByType(p);
  rc->field_changes_.push_back(p);
  return p;
}

void Tx::indexByType(FieldStateChange* fc) {
  model::FieldType t = fc->FieldType();
  if (t == model::FieldTypeUnknown) return;
  field_type_index_[t.Value()][fc->FieldID()] = fc;
}

const std::unordered_map<model::FieldID, FieldStateChange*, FieldIDHash>& Tx::fieldsOfType(
    model::FieldType t) {
  return field_type_index_[t.Value()];
}

kx::Result<FieldStateChange*> Tx::getFieldStateChange(const model::FieldID& fid) {
  if (auto it = field_id_index_.find(fid); it != field_id_index_.end()) {
    countFieldRead(nullptr, false);
    return it->second.get();
  }
  model::FieldState old;
  bool stored = false;
  // A resource created in this transaction has a number no resource had
  // before, so storage holds no field of it: the read is skipped, and the
  // field counts as the storage read that found nothing. The conflict set
  // stays as the read would leave it, since this commit writes every such
  // field; the exception, a field that clearNotResolvedResourceFields drops
  // again, belongs to a resource no other transaction can see, so none can
  // write it either.
  if (!createdHere(fid.ResourceID())) {
    auto found = t_->GetValueIfExists(model::FieldStateKey(fid),
                                      [&](db::ByteView data) { return old.UnmarshalBinary(data); });
    if (!found) return kx::Err(found.error());
    stored = *found;
  }
  countFieldRead(stored ? &old : nullptr, true);
  auto rc = getResourceStateChange(fid.ResourceID());
  if (!rc) return kx::Err(rc.error());
  return enterFieldChange(fid, std::move(old), *rc);
}

kx::Result<FieldStateChange*> Tx::setFieldState(const model::FieldID& fid,
                                                const model::FieldState& state) {
  FieldStateChange* fc = nullptr;
  if (auto it = field_id_index_.find(fid); it != field_id_index_.end()) {
    fc = it->second.get();
    bool wasAbsent = fc->new_.IsAbsent();
    fc->new_ = state.Clone();
    // Its type may only now be known.
    if (wasAbsent) indexByType(fc);
  } else {
    auto got = getFieldStateChange(fid);
    if (!got)
      return kx::Err(
          kxerr::Newf("cannot get field state change: {:?}, {}", fid.String(), got.error()));
    fc = *got;
    fc->new_ = state.Clone();
    indexByType(fc);
  }
  fc->ScheduleCIDCalculation(true);
  fc->ScheduleTIDCalculation(true);
  fc->ScheduleValueRecovering();
  return fc;
}

kxerr::Error Tx::markFieldDeleted(const model::FieldID& fid) {
  auto fc = getFieldStateChange(fid);
  if (!fc) return fc.error();
  (*fc)->Delete(now());
  return {};
}

kx::Result<ResourceStateChange*> Tx::loadAllFieldsForResource(model::ResourceID rid) {
  auto got = getResourceStateChange(rid);
  if (!got) return kx::Err(got.error());
  ResourceStateChange* rc = *got;
  if (rc->all_fields_loaded_ || !rc->HasOld()) return rc;
  auto it = t_->PrefixIterator(model::FieldStateKeyPrefix(rid));
  struct Closer {
    db::PrefixIterator& it;
    ~Closer() { it.Close(); }
  } closer{*it};
  for (; it->Valid(); it->Next()) {
    model::FieldStateKey key;
    if (kxerr::Error err = it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); }))
      return kx::Err(err);
    // A field already in the working set keeps the copies it has; its record
    // is not decoded and counts as a read of no bytes.
    if (field_id_index_.contains(key.FieldId())) {
      countFieldRead(nullptr, true);
      continue;
    }
    model::FieldState old;
    if (kxerr::Error err = it->Value([&](db::ByteView v) { return old.UnmarshalBinary(v); }))
      return kx::Err(err);
    countFieldRead(&old, true);
    enterFieldChange(key.FieldId(), std::move(old), rc);
  }
  if (kxerr::Error err = it->Err()) return kx::Err(err);
  rc->all_fields_loaded_ = true;
  return rc;
}

}  // namespace orvane::core::transaction
