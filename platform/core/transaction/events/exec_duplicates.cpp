/*
 * Both executors fetch state changes from the transaction and hand each duplicate to
 * tx.updateDuplicateFromOriginal, so no field is written here directly. One starts from the
 * duplicate named in the event, the other reaches its duplicates through the listeners of the
 * original.
 */
#include "platform/core/transaction/events/exec_duplicates.h"

#include "platform/core/transaction/listeners.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction::events {

kxerr::Error executeUpdateSingleDuplicate(Tx& tx,
                                          const model::SystemEventUpdateSingleDuplicate& event) {
  auto rc = tx.getResourceStateChange(event.DuplicateID());
  if (!rc) return rc.error();
  return tx.updateDuplicateFromOriginal(**rc);
}

kxerr::Error executeUpdateAllDuplicates(Tx& tx,
                                        const model::SystemEventUpdateAllDuplicates& event) {
  const model::ResourceID originalID = event.OriginalID();
  auto rc = tx.getResourceStateChange(originalID);
  if (!rc) return rc.error();
  if ((*rc)->New().IsDeleted()) {
    tx.Logger().Info("resource was removed before event processing",
                     kxlog::String("originalResourceID", originalID.String()),
                     kxlog::String("eventType", "UpdateAllDuplicates"));
    return {};
  }
  return runForOriginalListeners(
      tx, originalID, "update duplicate resources", [&](ResourceStateChange& dup) {
        // Checked before the copy because updateDuplicateFromOriginal receives only dup and not
        // the ID whose listener record led here. The panic throws, so a mismatch ends the whole
        // event and the remaining listeners are not visited.
        if (dup.New().OriginalResourceID() != originalID) {
          tx.Logger().Panic(
              "duplicate resource was notified by not its original",
              kxlog::String("duplicateResourceID", dup.ResourceID().String()),
              kxlog::String("originalResourceID", dup.New().OriginalResourceID().String()),
              kxlog::String("notifiedBy", originalID.String()));
        }
        return tx.updateDuplicateFromOriginal(dup);
      });
}

}  // namespace orvane::core::transaction::events
