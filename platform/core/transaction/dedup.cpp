// Deduplication: a computation whose canonical identity already has an
// original becomes a duplicate of it and later takes over the original's
// results; the first of its identity becomes the original. The lookup and the
// new index entry share one storage transaction, so two transactions racing
// for one identity end in a storage conflict for the later commit.
#include <memory>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/listeners.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

kxerr::Error Tx::performDeduplication(ResourceStateChange& rc) {
  if (!rc.SupportsDeduplication()) {
    // Created Original and never deduplicated: only its controller hears.
    if (rc.IsBecameReadyForCalculation())
      fireEvent(std::make_shared<model::SystemEventSendResourceReady>(rc.ResourceID()));
    return {};
  }
  if (!rc.IsBecameReadyForDeduplication()) return {};
  model::ResourceID original;
  auto rec = rc.New().CanonicalID().ToOriginalsIndex();
  auto found = t_->GetValueIfExists(rec.Key(), [&](db::ByteView v) {
    if (kxerr::Error err = rec.UnmarshalValue(v)) return err;
    original = rec.ResourceID();
    return kxerr::Error();
  });
  if (!found) return found.error();
  if (*found) return transitionResourceToDuplicate(rc, original);
  return transitionResourceToOriginal(rc);
}

kxerr::Error Tx::transitionResourceToOriginal(ResourceStateChange& rc) {
  auto run = [&]() -> kxerr::Error {
    if (kxerr::Error err = addCIDtoRID(rc.New().CanonicalID(), rc.ResourceID())) return err;
    rc.MutableNew().SetStatusOriginal();
    auto loaded = loadAllFieldsForResource(rc.ResourceID());
    if (!loaded) return loaded.error();
    for (FieldStateChange* fc : rc.FieldChanges()) fc->ScheduleValueRecovering();
    fireEvent(std::make_shared<model::SystemEventSendResourceReady>(rc.ResourceID()));
    return {};
  };
  return kxerr::Wrapf(run(), "cannot process original resource {:?}", rc.ResourceID().String());
}

kxerr::Error Tx::transitionResourceToDuplicate(ResourceStateChange& rc, model::ResourceID original) {
  auto run = [&]() -> kxerr::Error {
    logger_.Debug("resource duplicate detected", kxlog::String("resourceID", rc.ResourceID().String()),
                  kxlog::String("originalResourceID", original.String()),
                  kxlog::String("CID", rc.New().CanonicalID().String()));
    // The original is held while it has duplicates.
    if (kxerr::Error err = addResourceReference(*this, rc.ResourceID(), original, 1)) return err;
    rc.MutableNew().SetStatusDuplicate(original);
    model::OriginalListener listener(rc.ResourceID(), original);
    db::Empty empty;
    if (kxerr::Error err = t_->SetNewValue(listener, &empty)) return err;
    logger_.Debug("original listener created", kxlog::String("listener", listener.String()));
    fireEvent(std::make_shared<model::SystemEventUpdateSingleDuplicate>(rc.ResourceID()));
    return {};
  };
  return kxerr::Wrapf(run(), "cannot process duplicate resource {:?}", rc.ResourceID().String());
}

kxerr::Error Tx::munchausen(ResourceStateChange& rc) {
  auto run = [&]() -> kxerr::Error {
    if (kxerr::Error err = addResourceHolder(*this, rc.ResourceID(), 1)) return err;
    // The event awaits the marker that the same original's CIDNotify sets, so
    // the hold lasts until the waiting fields hold the original themselves.
    fireEvent(std::make_shared<model::SystemEventRemoveResourceRef>(rc.ResourceID(),
                                                                    rc.ResourceID(), 1));
    return {};
  };
  return kxerr::Wrapf(run(), "failed to keep resource {:?} from GC for CID listeners update",
                      rc.ResourceID().String());
}

}  // namespace orvane::core::transaction
