/*
 * Executes four kinds of system event: deleting a resource, announcing that it is ready,
 * recovering an output field and clearing unresolved fields. The work goes through the
 * transaction's pending state, and a target deleted since the event was stored is success for the
 * ready and recovery events. Recovery also reads storage: the field's alternative ID leads to a
 * CID through the glossary, and the CID to a resource through the originals index.
 */
#include "platform/core/transaction/events/exec.h"

#include "platform/interfaces/lifecycle/lifecycle.h"
#include "platform/model/identities.h"
#include "platform/model/indexes.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction::events {

// Flags the pending state for removal; a failed lookup is returned without added context.
kxerr::Error executeDeleteResource(Tx& tx, const model::SystemEventDeleteResource& event) {
  auto rc = tx.getResourceStateChange(event.ResourceID());
  if (!rc) return rc.error();
  (*rc)->SetRemoveFromDB();
  return {};
}

kxerr::Error executeSendResourceReady(Tx& tx, const model::SystemEventSendResourceReady& event) {
  const auto id = event.ResourceID();
  auto rc = tx.getResourceStateChange(id);
  if (!rc) {
    return kxerr::Wrapf(rc.error(), "cannot execute 'send resource ready' system event for {}",
                        kxfmt::Quote(id.String()));
  }
  // The event runs later than the change that fired it: the resource may be
  // gone or broken by now, which is no failure.
  const auto& state = (*rc)->New();
  if (state.IsDeleted()) {
    tx.Logger().Debug("resource was deleted before 'resource ready' notification",
                      kxlog::String("resourceID", id.String()));
    return {};
  }
  if (model::IsError(state.Status())) {
    tx.Logger().Debug("resource got 'error' status before 'resource ready' notification",
                      kxlog::String("resourceID", id.String()));
    return {};
  }
  (*rc)->ForceEventResourceReady();
  return {};
}

kxerr::Error executeRecoverOutput(Tx& tx, const model::SystemEventRecoverOutput& event) {
  const auto& fid = event.FieldID();
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to recover output {} value", kxfmt::Quote(fid.String()));
  };
  auto fc = tx.getFieldStateChange(fid);
  if (!fc) return wrap(fc.error());
  // A mutable reference into the pending state, so the assignments below take effect without a
  // separate write.
  auto& field = (*fc)->MutableNew();
  if (field.IsDeleted()) {
    tx.Logger().Debug("field was deleted before value recovering", kxlog::String("fieldID", fid.String()));
    return {};
  }
  // An event for a field without an alternative ID breaks an invariant, so it is raised instead of
  // returned like an ordinary failure.
  if (!field.HasAlternativeID()) {
    kxerr::Raise(kxerr::Newf("assertion error: AID must be set for field {}. State: {}", kxfmt::Quote(fid.String()),
                             field.String()));
  }
  const auto logger =
      tx.Logger().With(kxlog::String("fieldID", fid.String()), kxlog::String("fieldAID", field.AlternativeID().String()),
                       kxlog::String("fieldCID", field.CanonicalID().String()));
  logger.Debug("recovering field value");

  // The key needs just the alternative ID; the CID starts unset and is filled by the read callback
  // if a record is found.
  model::FieldAIDtoCID glossary{field.AlternativeID(), {}};
  auto found = tx.LLTx().GetValueIfExists(glossary.Key(),
                                          [&](db::ByteView v) { return glossary.UnmarshalValue(v); });
  if (!found) return wrap(kxerr::Wrapf(found.error(), "cannot get a record from glossary"));
  // A miss is a normal outcome: the field stays as it is and the event succeeds.
  if (!*found) {
    logger.Debug("field alternative ID not found in glossary");
    return {};
  }
  if (!glossary.FieldCID.IsSet()) {
    logger.Debug("empty field CID found in glossary");
    return {};
  }
  const auto& recovered = glossary.FieldCID;
  auto original = recovered.ToOriginalsIndex();
  auto hasOriginal =
      tx.LLTx().GetValueIfExists(original.Key(), [&](db::ByteView v) { return original.UnmarshalValue(v); });
  if (!hasOriginal) return wrap(kxerr::Wrapf(hasOriginal.error(), "cannot search for resource by CID"));

  // Example: the glossary gives CID C and the index maps C to resource R. A field without a value
  // is pointed at R and is done. If the index has no entry, or the field already has a value, the
  // code goes on to recover just the CID.
  if (*hasOriginal && !field.HasResolvedValue()) {
    logger.Debug("field CID and value were recovered from glossary", kxlog::String("recoveredCID", recovered.String()),
                 kxlog::String("recoveredValue", original.ResourceID().String()));
    // The CID follows from the reference's resolution at commit.
    field.AssignResourceRef(original.ResourceID());
    return {};
  }
  // An existing CID is kept; this check is what makes the assignment below free of conflict.
  if (field.HasCanonicalID()) return {};

  logger.Debug("field CID was recovered from glossary", kxlog::String("recoveredCID", recovered.String()));
  // The field has no CID yet, so this cannot conflict.
  (void)interfaces::lifecycle::SetFieldCID(field, recovered, true);
  // The listener is taken after the CID has been set on the field, and is written through the
  // storage transaction, not the pending state.
  const auto listener = (*fc)->CIDListener();
  if (auto err = tx.LLTx().SetNewValue(listener, nullptr)) {
    return wrap(kxerr::Wrapf(err, "failed to create CID listener {}", kxfmt::Quote(listener.String())));
  }
  logger.Debug("CID listener created", kxlog::String("listener", listener.String()));
  return {};
}

kxerr::Error executeFreeFieldReferences(Tx& tx, const model::SystemEventClearNotResolvedFields& event) {
  // The result's value is not needed; just a failure is passed on.
  auto rc = tx.clearNotResolvedResourceFields(event.ResourceID());
  if (!rc) return rc.error();
  return {};
}

}  // namespace orvane::core::transaction::events
