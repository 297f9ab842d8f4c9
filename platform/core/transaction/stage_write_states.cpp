// The commit stage that writes every changed state with its type index,
// names and metadata, after the resource and field stages. Resource and
// field state records are written nowhere else.
#include <algorithm>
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

// Records handed over in any order and given back in the order of their
// encoded keys.
template <class Record>
class InKeyOrder {
 public:
  void Reserve(size_t records, size_t keyBytes) {
    entries_.reserve(records);
    keys_.reserve(keyBytes);
  }
  // Fails with the key's encoding error, adding nothing.
  [[nodiscard]] kxerr::Error Add(const db::Key& key, Record record) {
    const size_t offset = keys_.size(), size = key.Size();
    keys_.resize(offset + size);
    if (db::MarshalResult r = key.MarshalTo(db::MutableBytes(keys_.data() + offset, size)); r.err) {
      keys_.resize(offset);
      return r.err;
    }
    entries_.push_back({offset, size, std::move(record)});
    return {};
  }
  // Calls fn with every record in key order; stops at the first error and
  // returns it.
  template <class Fn>
  [[nodiscard]] kxerr::Error ForEach(const Fn& fn) {
    auto key = [this](const Entry& e) { return keys_.begin() + static_cast<std::ptrdiff_t>(e.offset); };
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
      return std::lexicographical_compare(key(a), key(a) + static_cast<std::ptrdiff_t>(a.size), key(b),
                                          key(b) + static_cast<std::ptrdiff_t>(b.size));
    });
    for (const Entry& e : entries_) {
      if (kxerr::Error err = fn(e.record)) return err;
    }
    return {};
  }

 private:
  struct Entry {
    size_t offset = 0;
    size_t size = 0;
    Record record;
  };
  db::Bytes keys_;
  std::vector<Entry> entries_;
};

// One record of the stage: the state of resource or field, or the type index
// record of resource.
struct StateRecord {
  ResourceStateChange* resource = nullptr;
  FieldStateChange* field = nullptr;
  bool type_index = false;
};

}  // namespace

kxerr::Error Tx::postWriteStates() {
  logger_.Debug("writing states to DB");
  auto deleteMetadata = [&](ResourceStateChange& rc) -> kxerr::Error {
    if (!settings_.resourceMetadata) return {};
    auto store = getResourceMetadataForChange(rc, true);
    if (!store) return store.error();
    return (*store)->Clear();
  };
  // The records are written once every change has been visited, in key
  // order: the storage's indexed write batch and memtable take keys in order
  // for far less than in the working set's hash order. The visits keep their
  // order, which numbers the events they fire; nothing changes a copy after
  // its visit, so each record is written as it was when visited.
  InKeyOrder<StateRecord> records;
  // A resource key is 10 bytes, a field key 12 and its name.
  records.Reserve(resource_state_changes_.size() + field_id_index_.size(),
                  16 * resource_state_changes_.size() + 32 * field_id_index_.size());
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
    if (kxerr::Error err = records.Add(model::ResourceStateKey(id), {.resource = &rc})) return err;
    if (!rc.HasOld() && rc.Held()) {
      if (kxerr::Error err = records.Add(model::NewResourceTypeIndex(rc.New().Type(), id),
                                         {.resource = &rc, .type_index = true}))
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
      err = records.Add(model::FieldStateKey(fc->FieldID()), {.field = fc});
    }
    if (err) return kxerr::Wrap(err, "cannot write states");
  }
  kxerr::Error err = records.ForEach([this](const StateRecord& r) -> kxerr::Error {
    if (r.field) return countedSet(model::FieldStateKey(r.field->FieldID()), &r.field->New());
    const model::ResourceID id = r.resource->ResourceID();
    if (r.type_index) return countedSet(model::NewResourceTypeIndex(r.resource->New().Type(), id), nullptr);
    return countedSet(model::ResourceStateKey(id), &r.resource->New());
  });
  return kxerr::Wrap(err, "cannot write states");
}

}  // namespace orvane::core::transaction
