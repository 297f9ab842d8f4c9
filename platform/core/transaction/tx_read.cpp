// Resource reads, names, metadata stores, deletion and touches. Names are
// written into the storage transaction at once; everything else goes
// through the working set.
//
// Each resource's list of names (table 0x2301) is kept true: a name appears
// once in it, and a name that moves to another resource leaves the list of
// the resource that held it. The commit relies on this when it drops the
// names of a removed resource, and still checks each name record before it
// drops it, because databases written before may hold stale lists.
#include <algorithm>

#include "platform/core/transaction/read_only_store.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/model/filters.h"

namespace orvane::core::transaction {

namespace {

// With the default unset id the record serves for its key and as a target to decode into, as the
// lookups below use it; only ResourceNameSet passes an id and so gets a value to store.
model::ResourceIndex<model::ResourceName> NameRecord(const model::ResourceName& name,
                                                     model::ResourceID id = {}) {
  return model::NewResourceIndex(name, model::TableResourceNameToID, id);
}

}  // namespace

// The resource a name record points at; unset when there is none.
static kx::Result<model::ResourceID> nameHolder(db::LLTx& t, const model::ResourceName& name) {
  auto rec = NameRecord(name);
  auto found = t.GetValueIfExists(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
  if (!found) return kx::Err(found.error());
  // A missing record is not an error here, so callers must test IsSet() before they use the ID.
  // Storage and decoding failures have already been returned above.
  return *found ? rec.ResourceID() : model::ResourceID();
}

// The stored list of names of id (empty when there is none) and whether it
// exists.
static kx::Result<std::pair<model::ResourceIDToNames, bool>> readNames(db::LLTx& t,
                                                                       model::ResourceID id) {
  // The ID is filled in first because the key is derived from it, and because writeNames later
  // takes the key from the same struct. When nothing is stored, the empty list can therefore be
  // appended to and written as it is.
  model::ResourceIDToNames names{{}, id};
  auto found =
      t.GetValueIfExists(names.Key(), [&](db::ByteView v) { return names.UnmarshalValue(v); });
  if (!found) return kx::Err(found.error());
  return std::make_pair(std::move(names), *found);
}

// Writes the list, or drops the record when no name is left.
static kxerr::Error writeNames(Tx& tx, db::LLTx& t, const model::ResourceIDToNames& names) {
  // Keeps the rule that a stored list is never empty: taking "n" out of ["n"] removes the record
  // instead of writing an empty list.
  if (names.Names.empty()) return tx.dropRIDtoNames(names.ResourceID);
  auto value = names.Value();
  return t.SetValue(names.Key(), value);
}

// Removes the first entry equal to name by moving the last entry into its
// place; whether it was listed.
static bool removeName(model::ResourceIDToNames& names, const model::ResourceName& name) {
  // The order of the list is not kept: removing "a" from ["a", "b", "c"] leaves ["c", "b"]. One
  // entry is enough, since a name appears once in a list.
  auto it = std::find(names.Names.begin(), names.Names.end(), name);
  if (it == names.Names.end()) return false;
  *it = std::move(names.Names.back());
  names.Names.pop_back();
  return true;
}

// Asks for a live copy, which is stricter than the HasNew() test in GetResourceInfo. A failure to
// load the state comes back as an error, not as false.
kx::Result<bool> Tx::ResourceExists(model::ResourceID rid) {
  auto rc = getResourceStateChange(rid);
  if (!rc) return kx::Err(rc.error());
  return (*rc)->IsNewLive();
}

kx::Result<model::ResourceInfo> Tx::GetResourceInfo(model::ResourceID rid,
                                                    const interfaces::itx::GetResourceInfoOptions& options) {
  auto get = [&]() -> kx::Result<model::ResourceInfo> {
    auto rc = getResourceStateChange(rid);
    if (!rc) return kx::Err(rc.error());
    ResourceStateChange* reported = *rc;
    // Follows one step only, from a duplicate to the original it names; the original's own status
    // is not examined. Without the option a duplicate is reported as itself.
    if (options.ResolveDuplicates && model::IsDuplicate(reported->Status())) {
      model::ResourceID original = reported->OriginalResourceID();
      auto orc = getResourceStateChange(original);
      if (!orc)
        return kx::Err(
            kxerr::Wrapf(orc.error(), "failed to load original resource {:?}", original.String()));
      reported = *orc;
    }
    // A copy marked deleted in this transaction is still reported.
    if (!reported->HasNew()) return kx::Err(interfaces::itx::ErrResourceNotExists);
    // The ID comes from the resource being reported, so a resolved duplicate gives the original's
    // ID and not the rid that was asked for. The error text below still names rid.
    return reported->New().ToResourceInfo(reported->ResourceID());
  };
  auto info = get();
  if (!info)
    return kx::Err(
        kxerr::Wrapf(info.error(), "failed to get resource info for {:?}", rid.String()));
  return info;
}

// Moves the name if another resource holds it. With "n" held by A, whose list is ["m", "n"],
// setting it on B leaves A with ["m"], points the record at B and adds "n" to B's list.
kxerr::Error Tx::ResourceNameSet(model::ResourceID rID, const model::ResourceName& name) {
  auto set = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("ResourceNameSet")) return err;
    auto exists = ResourceExists(rID);
    if (!exists) return exists.error();
    if (!*exists) return interfaces::itx::ErrResourceNotExists;
    // The holder must be read before the name record is overwritten below; afterwards the lookup
    // would give rID and the previous holder's list would keep the name.
    auto holder = nameHolder(*t_, name);
    if (!holder) return holder.error();
    if (holder->IsSet() && *holder != rID) {
      auto prev = readNames(*t_, *holder);
      if (!prev) return prev.error();
      // A stale list may lack the name; then nothing has changed and the write is skipped.
      if (removeName(prev->first, name)) {
        if (kxerr::Error err = writeNames(*this, *t_, prev->first)) return err;
      }
    }
    auto rec = NameRecord(name, rID);
    auto value = rec.Value();
    if (kxerr::Error err = t_->SetValue(rec.Key(), value)) return err;
    auto own = readNames(*t_, rID);
    if (!own) return own.error();
    auto& names = own->first.Names;
    // Setting a name the resource already has must not list it twice, because removeName takes out
    // a single entry.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
      if (kxerr::Error err = writeNames(*this, *t_, own->first)) return err;
    }
    resources_named_.insert(rID);
    logger_.Debug("resource name was set", kxlog::String("resourceID", rID.String()),
                  kxlog::String("resourceName", name.String()));
    return {};
  };
  // The lambda's result is wrapped whether or not it failed, so success relies on Wrapf leaving an
  // empty error empty. The other methods that end this way rely on it too.
  return kxerr::Wrapf(set(), "failed to register new name {:?} for resource {:?}", name.String(),
                      rID.String());
}

// Unlike ResourceNameSet, this never takes a name from its holder. The name also counts as taken
// when rID itself holds it. Whether the resource exists and the transaction is writable is checked
// only afterwards, in ResourceNameSet.
kxerr::Error Tx::ResourceNameCreate(model::ResourceID rID, const model::ResourceName& name) {
  auto exists = ResourceNameExists(name);
  if (!exists) return exists.error();
  if (*exists)
    return kxerr::WithMessagef(interfaces::itx::ErrExists, "resource name {:?} already exists", name.String());
  return ResourceNameSet(rID, name);
}

// Looks only for the name record; the state of the resource it points at is not consulted.
kx::Result<bool> Tx::ResourceNameExists(const model::ResourceName& name) {
  return t_->KeyExists(NameRecord(name).Key());
}

kx::Result<model::ResourceID> Tx::ResourceNameGet(const model::ResourceName& name) {
  auto rec = NameRecord(name);
  // The name is required here, so this uses GetValue and has no branch for a missing record,
  // unlike nameHolder. The resource found is not checked for being live.
  if (kxerr::Error err =
          t_->GetValue(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); })) {
    return kx::Err(kxerr::Wrapf(err, "failed to get resource by name {:?}", name.String()));
  }
  return rec.ResourceID();
}

kxerr::Error Tx::ResourceNameDel(const model::ResourceName& name) {
  auto del = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("ResourceNameDel")) return err;
    auto holder = nameHolder(*t_, name);
    if (!holder) return holder.error();
    // Deleting a name that nobody holds succeeds and changes nothing, so the call can be repeated.
    if (!holder->IsSet()) return {};
    if (kxerr::Error err = dropNameToRID(model::TableResourceNameToID, name)) return err;
    // The holder was read before its record was dropped, as that record is the only way from the
    // name to the list that must lose it.
    model::ResourceIDToNames names{{}, *holder};
    if (kxerr::Error err =
            t_->GetValue(names.Key(), [&](db::ByteView v) { return names.UnmarshalValue(v); })) {
      return err;
    }
    // The result is not needed: a list that lacked the name is written back unchanged.
    removeName(names, name);
    logger_.Debug("resource name deleted", kxlog::String("resourceID", holder->String()),
                  kxlog::String("resourceName", name.String()));
    return writeNames(*this, *t_, names);
  };
  return kxerr::Wrapf(del(), "failed to remove resource name {:?}", name.String());
}

kx::Result<interfaces::itx::ResourceInfoSeq> Tx::ListResourcesByType(const model::ResourceFilter& filter,
                                                         const interfaces::itx::ListResourcesByTypeOptions& options) {
  if (!filter.IsTypeFilter() || filter.ResourceType().Name().empty()) {
    return kx::Err(kxerr::New("non-empty resource type is required for resources listing"));
  }
  const model::ResourceType type = filter.ResourceType();
  const bool anyVersion = type.AcceptsAnyVersion();
  // The seek position is built from the requested type and After together, so resuming needs an
  // exact version to name one place in the index.
  if (anyVersion && options.After.IsSet()) {
    return kx::Err(kxerr::New(
        "pagination does not work for ListResourcesByType with 'any' version filter. Use exact resource type "
        "version"));
  }
  // The cursor is opened when the sequence is walked, so that a sequence
  // that is never walked leaves nothing open in the transaction.
  return interfaces::itx::ResourceInfoSeq([this, type, anyVersion, options](const interfaces::itx::ResourceInfoYield& yield) {
    // The sequence keeps a pointer to this transaction and copies of the type and options, so it
    // must be walked while the transaction lives, though the filter may be gone. Each walk opens a
    // new cursor and counts from zero.
    model::ResourceTypeIndex probe(type, options.After);
    std::unique_ptr<db::PrefixIterator> it = anyVersion ? t_->PrefixIterator(probe.ResourceTypeNamePrefix())
                                                        : t_->PrefixIterator(probe.ResourceTypePrefix());
    // Closes the cursor on every way out, including when the consumer stops early. It is declared
    // after the iterator and so runs before the iterator is freed.
    struct Closer {
      db::PrefixIterator& it;
      ~Closer() { it.Close(); }
    } closer{*it};
    auto decode = [&](model::ResourceTypeIndex& key) {
      return it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); });
    };
    if (options.After.IsSet()) {
      if (kxerr::Error err = it->Seek(probe)) {
        yield(model::ResourceInfo(), err);
        return;
      }
      // With keys 5, 7 and 9 and After 5, the seek lands on 5, which is skipped, and listing
      // starts at 7. If 5 is gone, the seek lands on 7, which must be kept, hence the comparison
      // below.
      if (it->Valid()) {
        model::ResourceTypeIndex at;
        if (kxerr::Error err = decode(at)) {
          yield(model::ResourceInfo(), err);
          return;
        }
        // Continues after After, also when After has been removed meanwhile.
        if (at.ResourceID() == options.After) it->Next();
      }
    }
    int64_t handed = 0;
    for (; it->Valid(); it->Next()) {
      model::ResourceTypeIndex key;
      if (kxerr::Error err = decode(key)) {
        yield(model::ResourceInfo(), err);
        return;
      }
      // The index supplies only the ID; the reported state comes from the working set. With
      // ResolveDuplicates, two duplicates of one original yield that original twice, as nothing
      // here filters repeats. The first failure ends the listing.
      auto info = GetResourceInfo(key.ResourceID(), interfaces::itx::GetResourceInfoOptions{options.ResolveDuplicates});
      if (!info) {
        yield(model::ResourceInfo(), info.error());
        return;
      }
      if (!yield(*info, {})) return;
      // Counted after the yield, so a limit of 2 hands out two resources and stops without moving
      // the cursor on. Zero or a negative limit means no limit.
      if (options.Limit > 0 && ++handed >= options.Limit) return;
    }
    // The cursor turns invalid both at the end of the range and on a read failure; only Err()
    // tells a complete listing from a cut one.
    if (kxerr::Error err = it->Err()) yield(model::ResourceInfo(), err);
  });
}

kxerr::Error Tx::DeleteResource(model::ResourceID rID) {
  auto del = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("DeleteResource")) return err;
    // The mere presence of the counter record means the resource is held; its value is not read. A
    // counter that drops to zero must therefore be removed, or the resource could not be deleted.
    auto held = t_->KeyExists(model::ResourceRefCounter(rID));
    if (!held) return held.error();
    if (*held) return interfaces::itx::ErrResourceIsHeld;
    auto rc = getResourceStateChange(rID);
    if (!rc) return rc.error();
    if ((*rc)->New().Features().GC()) {
      return kxerr::Wrap(interfaces::itx::ErrResourceGCEnabled, "resource can be removed only automatically");
    }
    // Only marks the copy in the working set. That copy remains, which is why GetResourceInfo can
    // still report the resource later in this transaction.
    markResourceDeleted(**rc);
    logger_.Debug("resource was deleted", kxlog::String("resourceID", rID.String()));
    return {};
  };
  return kxerr::Wrapf(del(), "cannot delete resource {:?}", rID.String());
}

kxerr::Error Tx::TouchResource(model::ResourceID rID) {
  auto rc = getResourceStateChange(rID);
  if (!rc) return rc.error();
  // Without a current copy there is nothing to touch, and the call still succeeds.
  if ((*rc)->HasNew()) (*rc)->MutableNew().Touch();
  return {};
}

kx::Result<model::ControllerURL> Tx::GetControllerURL(const model::ControllerAlias& alias, model::ResourceID rid) {
  auto get = [&]() -> kx::Result<model::ControllerURL> {
    if (!settings_.controllerURLs) return kx::Err(ErrControllerURLsNotEnabled);
    auto rc = getResourceStateChange(rid);
    if (!rc) return kx::Err(kxerr::Newf("cannot get resource state: {}", rc.error()));
    if (!(*rc)->IsNewLive()) return kx::Err(interfaces::itx::ErrResourceNotExists);
    const model::ResourceState& s = (*rc)->New();
    // A file stream is served before deduplication settles.
    if (s.Features().Deduplication() && !model::IsFinal(s.Status()) && alias.String() != "file_stream") {
      return kx::Err(kxerr::Newf("cannot get URLs for not yet deduplicated resource {:?} {:?}", rid.String(),
                                 s.Type().String()));
    }
    // While the status is not final, a deduplicated resource may yet turn out to be a duplicate,
    // and its URL would then have to lead to the original. Once settled, a duplicate B of A gets
    // the URL of A.
    model::ResourceID target = model::IsDuplicate(s.Status()) ? s.OriginalResourceID() : rid;
    return settings_.controllerURLs->GetURL(*t_, logger_.Get(), alias, target);
  };
  auto url = get();
  if (!url) {
    return kx::Err(kxerr::Wrapf(url.error(), "cannot get controller url {:?} for resource {:?}", alias.String(),
                                rid.String()));
  }
  return url;
}

kx::Result<std::shared_ptr<interfaces::ikv::Storage>> Tx::ResourceMetadata(
    model::ResourceID rID, const interfaces::itx::ResourceMetadataOptions& options) {
  auto get = [&]() -> kx::Result<std::shared_ptr<interfaces::ikv::Storage>> {
    if (!settings_.resourceMetadata) return kx::Err(ErrResourceMetadataNotEnabled);
    auto rc = getResourceStateChange(rID);
    if (!rc) return kx::Err(rc.error());
    if (!(*rc)->HasNew()) return kx::Err(interfaces::itx::ErrResourceNotExists);
    ResourceStateChange* chosen = *rc;
    if (options.ResolveDuplicates) {
      // Without a final status or a known original, the resource may still become a duplicate, so
      // its own store could be the wrong one to hand out. A known original is enough to go on,
      // even before the status is final.
      if (!model::IsFinal(chosen->Status()) && !chosen->HasOriginal()) {
        return kx::Err(
            kxerr::Newf("resource {:?} is not in final status, it is not possible to detect if it "
                        "is original or not",
                        rID.String()));
      }
      if (chosen->HasOriginal()) {
        model::ResourceID original = chosen->OriginalResourceID();
        auto orc = getResourceStateChange(original);
        if (!orc) return kx::Err(orc.error());
        if (!(*orc)->HasNew()) {
          return kx::Err(kxerr::Wrapf(interfaces::itx::ErrResourceNotExists,
                                      "failed to get original resource {:?} metadata",
                                      original.String()));
        }
        chosen = *orc;
      }
    }
    // The feature check applies to the chosen resource, so after resolving it is the original's
    // Metadata feature that decides.
    auto store = getResourceMetadataForChange(*chosen, false);
    if (!store) return kx::Err(store.error());
    // The guard is put on for each call, while the cache keeps the bare store that
    // getResourceMetadataForChange returns.
    return GuardedStore(*store, t_->IsReadOnly());
  };
  auto store = get();
  if (!store)
    return kx::Err(
        kxerr::Wrapf(store.error(), "failed to get resource {:?} metadata storage", rID.String()));
  return store;
}

kx::Result<std::shared_ptr<modules::kvstore::KVStore>> Tx::getResourceMetadataForChange(
    ResourceStateChange& rc, bool skipFeatureCheck) {
  if (!settings_.resourceMetadata) return kx::Err(ErrResourceMetadataNotEnabled);
  model::ResourceID id = rc.ResourceID();
  // Skipping the check also skips the test for a current copy, so the store can be reached for a
  // resource that has none. The check comes before the cache lookup, so a store opened earlier
  // does not bypass it.
  if (!skipFeatureCheck && (!rc.HasNew() || !rc.New().Features().Metadata())) {
    return kx::Err(
        kxerr::Wrapf(ErrMetadataDisabledForResource, "resource {:?} settings", id.String()));
  }
  // Callers in one transaction share a single store object per resource. A failed opening is not
  // remembered, and the next call tries again.
  if (auto it = resource_metadata_.find(id); it != resource_metadata_.end()) return it->second;
  auto store = settings_.resourceMetadata->Store(*t_, id);
  if (!store) return kx::Err(store.error());
  resource_metadata_.emplace(id, *store);
  return *store;
}

}  // namespace orvane::core::transaction
